#include "tallow/log.h"

#include <cstdio>

// The product host that provisions a disc and boots the title is not built yet; until it is, the
// program says so instead of pretending to run anything.
int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    tallow::error("cli", "this build of zentrix cannot run a game yet: the title host is not built");
    return 2;
}
