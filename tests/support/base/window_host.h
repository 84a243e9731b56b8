#pragma once
// The display that a test's runs of the program draw on. A run that presents brings the renderer's window
// up whether it is shown or hidden (a hidden window is still the surface the GPU device renders at), so
// such a run needs a display and a GPU driver, and ends with status 2 without them. Test programs that
// start such runs, in their own process or as children, are registered with WINDOW
// (cmake/ZentrixTargets.cmake) or by hand under tools/run-in-xvfb: each process gets a virtual X server of
// its own and draws on the software GPU driver under that driver's lock. Where Xvfb is missing, the
// programs registered by hand are left out, and a WINDOW program's processes start without a server of
// their own: with no DISPLAY, those tests skip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zentrix::test {

// The X display this process was given, or empty.
inline std::string windowDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}

// The environment words that put a child run's window on this process's display, through SDL's X11
// driver, with the session bus this process was given (WINDOW names one that is not there).
inline std::vector<std::string> windowHostEnvironment() {
    std::vector<std::string> words{"DISPLAY=" + windowDisplay(), "SDL_VIDEO_DRIVER=x11"};
    for (const char* name : {"XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* value = std::getenv(name)) words.push_back(std::string(name) + "=" + value);
    return words;
}

// The software GPU driver keeps caches in its globals and is unloaded with the device, and SDL unloads the
// X11 libraries when its video subsystem quits; the leak checker would then find blocks pointed to only
// from an unmapped library. A test process that brings a device up keeps them loaded, so those blocks stay
// reachable.
inline void pinWindowLibraries() {
    for (const char* library : {"libvulkan_lvp.so", "libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXi.so.6",
                                "libXrandr.so.2", "libXss.so.1", "libXfixes.so.3"})
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
}

} // namespace zentrix::test

// Skips the test (from its body or its fixture's SetUp) where the process has no display for a run's
// window.
#define ZENTRIX_SKIP_WITHOUT_DISPLAY()                                                                             \
    do {                                                                                                           \
        if (::zentrix::test::windowDisplay().empty())                                                              \
            GTEST_SKIP() << "no X display for the run's window (CTest gives this program a virtual X "             \
                            "server of its own where Xvfb is installed)";                                          \
    } while (false)
