// Linked into the sanitized builds of the program (and of the test programs that stand in for it) only:
// a library opened at run time stays loaded for the life of the process.
//
// The Vulkan loader opens the GPU driver for each instance and closes it again; SDL does the same with
// the Vulkan loader and the windowing libraries. A driver may keep a block for its whole life that only
// its own data points at (the software driver does so for what it learns of the CPU on some hosts). Once
// the library is unmapped, the leak checker finds that block pointed at by nothing and reports it against
// no module, and the run fails on a block it does not own. Kept loaded, the library's data is still
// scanned at exit and its blocks are reachable, while a block the program itself loses is reported as
// before.
//
// The program's own definition comes before the C library's in every lookup, so every caller of dlclose
// (the program, SDL, the Vulkan loader) reaches this one; the link exports it for them. A closed library
// stays as a library opened with RTLD_NODELETE would, and opening it again hands out the same copy.
#include <dlfcn.h>

extern "C" int dlclose(void* handle) noexcept {
    static_cast<void>(handle);
    return 0;
}
