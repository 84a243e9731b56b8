#pragma once
// The Game's table of stock hardware services: native routines bound at the guest addresses where the
// title keeps the library code they stand in for. Guest execution asks it, after the code image's native
// overrides, whether a block entry is such a service. The table itself is built by the kernel emulation;
// until then its lookup has no definition in the product, and tests link a double.
#include "psx/core/neighbour_op.h"

#include <cstdint>

class Core;
class Game;

class PlatformHle {
public:
    using Service = void (*)(Core*);

    Game* game = nullptr;

    // The service bound at guest address pc, or none.
    ZENTRIX_NEIGHBOUR_OP Service lookup(std::uint32_t pc) const;
};
