// The motion decoder core (MDEC): the C interface the machine's register decode and DMA pump use. The
// core keeps its state in one block behind a global current pointer. Declared here is what the machine
// uses; the core's sources define it. The declarations are weak until those sources exist, so the program
// links without them (nothing reaches them yet); tests link doubles. Drop the attribute with the core.
#pragma once

#include <cstdint>

// Register access: address bit 2 set selects control/status, clear selects command/data. The timestamp is
// ignored.
[[gnu::weak]] uint32_t MDEC_Read(int32_t timestamp, uint32_t address);
[[gnu::weak]] void MDEC_Write(int32_t timestamp, uint32_t address, uint32_t value);
// DMA requests: the core accepts an input word / has an output word.
[[gnu::weak]] bool MDEC_DMACanWrite();
[[gnu::weak]] bool MDEC_DMACanRead();
// One output word; stores through `offset` the signed word offset at which it belongs within its block.
[[gnu::weak]] uint32_t MDEC_DMARead(uint32_t* offset);
// Advances the decoder by `clocks`.
[[gnu::weak]] void MDEC_Run(int32_t clocks);
