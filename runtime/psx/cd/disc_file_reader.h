#pragma once
// The BIOS emulation's file reader over a disc: what LoadExec calls to read a whole file from the disc image
// by its ISO 9660 path. Kept with the disc so that the kernel emulation needs only the callable. Main thread
// only, like the disc it reads.
#include "psx/hle/bios_load_exec.h"

namespace psx::cd {
class Disc;
}

namespace psx::hle {

// Reads the named file whole into the vector; false (with the vector emptied) when it cannot or the
// file is empty. Files above 2 MiB are refused before anything is allocated, inside kLoadExecFileLimit
// (a header and all of RAM). The disc must outlive the reader.
LoadExecReader discFileReader(psx::cd::Disc& disc);

} // namespace psx::hle
