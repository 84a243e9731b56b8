/* Asks for a file the disc does not have (refused: the call returns -1), then chain-loads the child with
   a stack of its own. A successful LoadExec never returns here. */
#include "bios.h"

int main(void) {
    RESULTS[0] = (unsigned)bios_load_exec("cdrom:\\MISSING.EXE;1", 0, 0);
    bios_load_exec("cdrom:\\CHILD.EXE;1", 0x801FFF00, 0xF0);
    RESULTS[1] = 1;
    return 0;
}
