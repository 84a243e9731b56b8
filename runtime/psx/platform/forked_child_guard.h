#pragma once
// Some libraries show a window from a child made by fork() without exec (the X11 message box does, to
// keep its locale change out of the program). Such a child keeps every descriptor of the program,
// sockets included, and nothing ends it when the program ends. While a ForkedChildGuard lives, a child
// forked by any thread closes the descriptors from 3 up to the soft limit (at most 65536) that are marked
// close-on-exec (as exec would have) and is killed when the thread that forked it ends.
namespace psx::platform {

class ForkedChildGuard {
public:
    ForkedChildGuard();
    ~ForkedChildGuard();
    ForkedChildGuard(const ForkedChildGuard&) = delete;
    ForkedChildGuard& operator=(const ForkedChildGuard&) = delete;

    static bool active();
};

} // namespace psx::platform
