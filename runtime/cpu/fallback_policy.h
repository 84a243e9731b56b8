#pragma once
#include <cstdint>

namespace psx::cpu {

// How many blocks one guest execution may run in the interpreter once the recompiler asks for a
// fallback because a block could not be built, compiled or fetched; what ordinary guest code leaves to the
// interpreter (code that rewrites itself, a branch, an RFE-class word, a BREAK or a SYSCALL in a delay slot,
// a load-delay hazard) is never counted. `configured` keeps the raw setting so that the fault of an invalid
// (negative) one and the ledger can name it.
struct FallbackPolicy {
    bool valid = true;
    std::uint64_t maxBlocksPerExecution = 1;
    std::int64_t configured = 1;
};

} // namespace psx::cpu
