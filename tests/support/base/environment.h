#pragma once
// Environment changes that threads may read meanwhile. The C library's setenv grows the array `environ`
// points at by reallocation, freeing the old one, so a variable added while another thread reads the
// environment (the software GPU driver starts threads that do, after its device is made) can be read
// from freed memory. These keep the array in a table of their own that never moves or goes away while the
// process lives; a value set again or removed stays in memory too.
namespace zentrix::test {

void setEnv(const char* name, const char* value);
void unsetEnv(const char* name);

} // namespace zentrix::test
