// The MDEC core: the command state machine, the coefficient decoder, the IDCT, pixel encoding, registers,
// DMA and the saved state.
#include "emucore/psx/mdec/mdec.h"

#include "emucore/state/emuss.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

MdecState mdec_default_state{};
MdecState* mdec_cur = &mdec_default_state;

namespace {

// Caps the clock budget; nothing changes it.
constexpr int32_t EventCycles = 2147483647;

// Stream position to block position: the JPEG zig-zag order with row and column exchanged.
constexpr uint8_t ZigZag[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

bool fifoEmpty(const MdecFifo& f) {
    return f.in_count == 0;
}
bool fifoFull(const MdecFifo& f) {
    return f.in_count >= 32;
}
void fifoPush(MdecFifo& f, uint32_t v) {
    f.data[f.write_pos & 31] = v;
    f.write_pos = (f.write_pos + 1) & 31;
    ++f.in_count;
}
uint32_t fifoPop(MdecFifo& f) {
    const uint32_t v = f.data[f.read_pos & 31];
    f.read_pos = (f.read_pos + 1) & 31;
    --f.in_count;
    return v;
}
void fifoFlush(MdecFifo& f) {
    f.read_pos = f.write_pos = f.in_count = 0;
}

int32_t clamp9(int32_t v) {
    v = static_cast<int32_t>(static_cast<uint32_t>(v) << 23) >> 23;
    return std::clamp(v, -128, 127);
}

// The 32-bit sums wrap: the matrix and coefficients the decoder stores itself never reach the wrap, but a
// loaded state may hold any 16-bit values there.
int32_t roundSum(uint32_t sum) {
    return static_cast<int32_t>(sum + 0x4000u) >> 15;
}

void idct(const int16_t* c, int8_t* block) {
    const int16_t* m = mdec_cur->IDCTMatrix;
    int16_t t[64];
    for (int a = 0; a < 8; ++a)
        for (int x = 0; x < 8; ++x) {
            uint32_t sum = 0;
            for (int b = 0; b < 8; ++b)
                sum += static_cast<uint32_t>(m[8 * x + b] * c[8 * a + b]);
            t[8 * x + a] = static_cast<int16_t>(roundSum(sum));
        }
    for (int a = 0; a < 8; ++a)
        for (int x = 0; x < 8; ++x) {
            uint32_t sum = 0;
            for (int b = 0; b < 8; ++b)
                sum += static_cast<uint32_t>(m[8 * x + b] * t[8 * a + b]);
            block[8 * a + x] = static_cast<int8_t>(clamp9(roundSum(sum)));
        }
}

void encodePixels(MdecState* s, uint32_t n) {
    const uint32_t depth = (s->Command >> 27) & 3;
    const bool sign = (s->Command >> 26) & 1;
    uint8_t* out = s->PixelBuffer.pix8;
    s->PixelBufferCount32 = 0;
    if (depth == 0) {
        int k = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; x += 2) {
                // Saturating at 127 keeps the brightest values at nibble 7; the byte's top bits carry the
                // sign.
                auto nib = [](int8_t v) {
                    return static_cast<uint8_t>(static_cast<uint8_t>(std::min(v + 8, 127)) >> 4);
                };
                uint8_t b = static_cast<uint8_t>(nib(s->block_y[y][x]) | nib(s->block_y[y][x + 1]) << 4);
                if (!sign) b ^= 0x88;
                out[k++] = b;
            }
        s->PixelBufferCount32 = 8;
    } else if (depth == 1) {
        int k = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                out[k++] = static_cast<uint8_t>(s->block_y[y][x] ^ (sign ? 0 : 0x80));
        s->PixelBufferCount32 = 16;
    } else {
        int k = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const int32_t yy = s->block_y[y][x];
                const int cy = y / 2 + 4 * static_cast<int>(n / 2);
                const int cx = x / 2 + 4 * static_cast<int>(n % 2);
                const int32_t cb = s->block_cb[cy][cx];
                const int32_t cr = s->block_cr[cy][cx];
                const int32_t r = clamp9(yy + ((359 * cr + 128) >> 8));
                const int32_t g = clamp9(yy + ((((-88 * cb) & ~31) + ((-183 * cr) & ~7) + 128) >> 8));
                const int32_t b = clamp9(yy + ((454 * cb + 128) >> 8));
                if (depth == 2) {
                    const uint8_t x80 = sign ? 0 : 0x80;
                    out[k++] = static_cast<uint8_t>(r ^ x80);
                    out[k++] = static_cast<uint8_t>(g ^ x80);
                    out[k++] = static_cast<uint8_t>(b ^ x80);
                } else {
                    auto c5 = [](int32_t c) { return static_cast<uint32_t>(std::min(31, (c + 132) >> 3)); };
                    uint32_t p = c5(r) | c5(g) << 5 | c5(b) << 10;
                    if (sign) p ^= 0x4210;
                    if ((s->Command >> 25) & 1) p |= 0x8000;
                    out[k++] = static_cast<uint8_t>(p);
                    out[k++] = static_cast<uint8_t>(p >> 8);
                }
            }
        s->PixelBufferCount32 = depth == 2 ? 48 : 32;
    }
}

// Takes clocks from the budget. A loaded budget may lie at the bottom of its range, where the subtraction
// would overflow; it stays there instead.
void spend(MdecState* s, int32_t clocks) {
    s->ClockCounter = static_cast<int32_t>(std::max<int64_t>(int64_t{s->ClockCounter} - clocks, std::numeric_limits<int32_t>::min()));
}

int16_t clampCoeff(int32_t v) {
    return static_cast<int16_t>(std::clamp(v, -16384, 16383));
}

void writeImageData(MdecState* s, uint16_t v, int32_t& cost) {
    const int t = s->DecodeWB < 2 ? 1 : 0;
    const int32_t ci = static_cast<int32_t>(static_cast<uint32_t>(v) << 22) >> 22;
    const int32_t round = ci < 0 ? 8 : ci > 0 ? -8 : 0;
    if (s->CoeffIndex == 0) {
        if (v == 0xFE00) return;
        s->QScale = static_cast<uint8_t>(v >> 10);
        const int32_t q = s->QMatrix[t][0];
        s->Coeff[0] = clampCoeff(q != 0 ? ci * q * 16 + round : ci * 32);
        s->CoeffIndex = 1;
    } else if (v == 0xFE00) {
        while (s->CoeffIndex < 64)
            s->Coeff[ZigZag[s->CoeffIndex++]] = 0;
    } else {
        for (uint32_t run = v >> 10; run > 0 && s->CoeffIndex < 64; --run)
            s->Coeff[ZigZag[s->CoeffIndex++]] = 0;
        if (s->CoeffIndex < 64) {
            const int32_t q = s->QScale * s->QMatrix[t][s->CoeffIndex];
            s->Coeff[ZigZag[s->CoeffIndex]] = clampCoeff(q != 0 ? ((ci * q) >> 3) * 16 + round : ci * 32);
            ++s->CoeffIndex;
        }
    }
    if (s->CoeffIndex == 64) {
        s->CoeffIndex = 0;
        int8_t* block = s->DecodeWB == 0   ? &s->block_cr[0][0]
                        : s->DecodeWB == 1 ? &s->block_cb[0][0]
                                           : &s->block_y[0][0];
        idct(s->Coeff, block);
        cost += 512;
        if (s->DecodeWB >= 2) encodePixels(s, (s->DecodeWB + 4) % 6);
        ++s->DecodeWB;
        if (s->DecodeWB == 6)
            s->DecodeWB = 0;
        else if (s->DecodeWB == 3 && !((s->Command >> 28) & 1))
            s->DecodeWB = 2;
    }
}

// After a load: the FIFOs' positions wrap to their 32 slots, their counts to 0..32 and the pixel count to the
// buffer's 48 words. Two more fields are brought back because the decoder would otherwise leave its arrays: a
// block selector above 5 makes the pixel encoder read chroma rows 8 to 11 of 8-row blocks, and a words-per-row
// other than 0, 4 or 6 moves DMA-out words further from their index than a transfer's buffer leaves room for.
// Every other field loads as stored; the decoder uses each within its table.
void repair(MdecState* s) {
    for (MdecFifo* f : {&s->InFIFO, &s->OutFIFO}) {
        f->read_pos %= 32;
        f->write_pos %= 32;
        f->in_count %= 33;
    }
    s->PixelBufferCount32 %= 49;
    s->DecodeWB %= 6;
    if (s->RAMOffsetWWS != 0 && s->RAMOffsetWWS != 4 && s->RAMOffsetWWS != 6) s->RAMOffsetWWS = 0;
}

// MDEC_Read and MDEC_Write bring the core no clocks, and the CPU feeds and reads the console's decoder
// without a transfer: a stage that waits for nothing but clocks gets them, so that tables and blocks written,
// and pixels read, without DMA complete. A paced access settles words DMA gave the same way. Each pass
// consumes a word, moves pixels or ends.
void settle(MdecState* s) {
    MDEC_Run(0);
    while ((s->MDRPhase == 2 || s->MDRPhase == 6) && s->ClockCounter <= 0) {
        s->ClockCounter = 1;
        MDEC_Run(0);
    }
}

// The command's set-up is all a CPU-fed decode gets without the clock: a block's decode waits for its clocks.
void settleCommand(MdecState* s) {
    MDEC_Run(0);
    while (s->MDRPhase == 2 && s->ClockCounter <= 0) {
        s->ClockCounter = 1;
        MDEC_Run(0);
    }
}

// Brings a paced decoder up to `now`. Words from the CPU are decoded on the clocks that passed; words DMA
// gave, at once.
void pace(MdecState* s, uint32_t now) {
    const uint32_t elapsed = now - s->PaceTimestamp;
    s->PaceTimestamp = now;
    MDEC_Run(static_cast<int32_t>(std::min<uint32_t>(elapsed, 0x7FFFFFFFu)));
    if (s->CpuFed)
        settleCommand(s);
    else
        settle(s);
    // Only a block that still owes clocks keeps what it was given: a decoder stopped for words or for room
    // is idle, and a word that comes later starts its block when it comes, not when the decoder fell idle.
    if (s->MDRPhase != 6) s->ClockCounter = std::min<int32_t>(s->ClockCounter, 1);
}

// Status bits 16-18: the block the decoder works on, 0 to 3 the luma blocks, 4 Cr and 5 Cb; 4 for a
// luma-only depth, and after a reset. A block still waiting for its decode time is the one worked on,
// although its last word has moved the cursor on.
uint32_t currentBlock(const MdecState* s) {
    if (!((s->Command >> 28) & 1)) return 4;
    const bool decoding = s->MDRPhase == 6 && s->ClockCounter <= 0;
    const uint32_t wb = decoding ? (s->DecodeWB + 5) % 6 : s->DecodeWB;
    return wb >= 2 ? wb - 2 : wb + 4;
}

void writeControl(MdecState* s, uint32_t value) {
    if (value & 0x80000000u) {
        s->InCounter = 0;
        s->Command = 0;
        s->InCommand = false;
        s->PixelBufferCount32 = 0;
        s->ClockCounter = 0;
        s->MDRPhase = 0;
        s->QMIndex = 0;
        s->IDCTMIndex = 0;
        s->QScale = 0;
        fifoFlush(s->InFIFO);
        fifoFlush(s->OutFIFO);
        std::memset(s->Coeff, 0, sizeof s->Coeff);
        s->CoeffIndex = 0;
        s->DecodeWB = 0;
    }
    s->Control = value & 0x7FFFFFFFu;
}

// False when the input FIFO is full and the word is lost.
bool pushData(MdecState* s, uint32_t value) {
    if (fifoFull(s->InFIFO)) return false;
    fifoPush(s->InFIFO, value);
    s->CpuFed = true;
    if (!s->InCommand && s->ClockCounter < 1) s->ClockCounter = 1;
    return true;
}

// The data-out request: the decoder has pixels ready and DMA out is enabled. The decoder puts a block's
// pixels into the output FIFO as it finishes the block, so a request stands for a whole block of any depth
// (8, 16 or 32 words) or, at 24 bits, for as much of its 48 as the FIFO holds; the transfer takes the rest
// as the decoder moves it in behind the words taken.
bool dataOutRequest(const MdecState* s) {
    return !fifoEmpty(s->OutFIFO) && (s->Control & (1u << 29));
}

uint32_t statusWord(const MdecState* s) {
    uint32_t r = 0;
    r |= static_cast<uint32_t>(fifoEmpty(s->OutFIFO)) << 31;
    r |= static_cast<uint32_t>(fifoFull(s->InFIFO)) << 30;
    r |= static_cast<uint32_t>(s->InCommand) << 29;
    r |= static_cast<uint32_t>(MDEC_DMACanWrite()) << 28;
    r |= static_cast<uint32_t>(dataOutRequest(s)) << 27;
    r |= ((s->Command >> 25) & 0xF) << 23;
    r |= currentBlock(s) << 16;
    r |= s->InCounter;
    return r;
}

// The lowest budget a load takes while a block waits for its decode time. A word comes at a budget of at
// least 1 and completes at most one block of 512 clocks (a half after a completed block can only open the
// next), so the decoder itself leaves no less than 1 - 512; the bound admits one block's clocks more.
constexpr int32_t kLowestBlockBudget = 1 - 2 * 512;

// Values no console holds that would stop the decoder or its transfers for good if taken as they stand; a
// stream carrying one is refused, with `why` naming it.
// - The input FIFO's count must be the distance from its read to its write position, or its pops return
//   stale words and every later command lags until a reset flushes it.
// - A command is in hand at every phase but 0: without the flag DMA0 never feeds the command, and with it at
//   phase 0 the status reads busy until the next command ends.
// - Between words a block holds at most 63 coefficients, the 64th completing it; from 65 on the block would
//   never complete, nor the transfer waiting for its pixels. A 4- or 8-bit decode keeps its block selector at
//   2: any other runs on through the two chroma selectors, whose blocks give no pixels, and the output comes
//   short.
// - A table upload expects at most the words its command gives (32, or 16 for a luma quantisation table
//   alone): more would take the words of the commands after it.
// - A CPU-fed decode gets only the clocks that pass. The decoder never leaves its budget below
//   kLowestBlockBudget while a block waits for its decode time, nor below 1 while it waits for a word or
//   moves pixels out (the next word's blocks are paid from it); far below, the pixels would wait up to 2^31
//   clocks. A DMA-fed decode is given a waiting block's clocks at every access, and at phases 0 and 2 a
//   command is given the clock it needs, so the budget there loads as stored.
// A phase outside the seven the decoder uses is left to the decoder, which resets it.
bool consoleCouldHold(const MdecState& s, std::string& why) {
    const auto text = [](auto value) { return std::to_string(value); };
    const MdecFifo& in = s.InFIFO;
    if ((in.read_pos + in.in_count) % 32 != in.write_pos) {
        why = "InFIFO in_count " + text(in.in_count) + " against read_pos " + text(in.read_pos) +
              " and write_pos " + text(in.write_pos);
        return false;
    }
    const uint32_t phase = s.MDRPhase;
    const bool known = phase <= 12 && phase % 2 == 0;
    if (known && s.InCommand != (phase != 0)) {
        why = "InCommand " + text(int{s.InCommand}) + " at MDRPhase " + text(phase) +
              (s.InCommand ? ", where no command is in hand" : ", where a command is in hand");
        return false;
    }
    if (s.CoeffIndex > 63) {
        why = "CoeffIndex " + text(s.CoeffIndex) + ", above 63";
        return false;
    }
    const bool decoding = phase == 4 || phase == 6 || phase == 8;
    if (decoding && !((s.Command >> 28) & 1) && s.DecodeWB != 2) {
        why = "DecodeWB " + text(s.DecodeWB) + " at MDRPhase " + text(phase) +
              " of a 4- or 8-bit decode, other than 2";
        return false;
    }
    if (phase == 10 || phase == 12) {
        const uint32_t most = phase == 12 || (s.Command & 1) ? 31 : 15;
        if (s.InCounter > most) {
            why = "InCounter " + text(s.InCounter) + " at MDRPhase " + text(phase) + ", above " + text(most);
            return false;
        }
    }
    if (decoding && s.CpuFed) {
        const int32_t lowest = phase == 6 ? kLowestBlockBudget : 1;
        if (s.ClockCounter < lowest) {
            why = "ClockCounter " + text(s.ClockCounter) + " at MDRPhase " + text(phase) +
                  " of a CPU-fed decode, below " + text(lowest);
            return false;
        }
    }
    return true;
}

// The text of the last load refused for a value; see MDEC_StateRefusal.
std::string& refusalText() {
    static std::string text;
    return text;
}

} // namespace

MdecState* MDEC_NewState() {
    return static_cast<MdecState*>(std::calloc(1, sizeof(MdecState)));
}

void MDEC_FreeState(MdecState* block) {
    if (block == nullptr) return;
    if (block == mdec_cur) mdec_cur = &mdec_default_state;
    std::free(block);
}

MdecState* MDEC_BindState(MdecState* block) {
    mdec_cur = block != nullptr ? block : &mdec_default_state;
    return mdec_cur;
}

void MDEC_Power() {
    MdecState* s = mdec_cur;
    uint32_t in[32];
    uint32_t out[32];
    std::memcpy(in, s->InFIFO.data, sizeof in);
    std::memcpy(out, s->OutFIFO.data, sizeof out);
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    std::memcpy(s->InFIFO.data, in, sizeof in);
    std::memcpy(s->OutFIFO.data, out, sizeof out);
}

void MDEC_Run(int32_t clocks) {
    MdecState* s = mdec_cur;
    s->ClockCounter =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(s->ClockCounter) + clocks, EventCycles));
    for (;;) {
        switch (s->MDRPhase) {
        case 0:
            if (fifoEmpty(s->InFIFO)) return;
            s->Command = fifoPop(s->InFIFO);
            s->InCommand = true;
            spend(s, 1);
            s->MDRPhase = 2;
            [[fallthrough]];
        case 2: {
            if (s->ClockCounter <= 0) return;
            const uint32_t cmd = s->Command >> 29;
            if (cmd == 1) {
                fifoFlush(s->OutFIFO);
                s->PixelBufferCount32 = 0;
                s->CoeffIndex = 0;
                s->DecodeWB = (s->Command >> 28) & 1 ? 0 : 2;
                static constexpr uint8_t kWws[4] = {0, 0, 6, 4};
                s->RAMOffsetWWS = kWws[(s->Command >> 27) & 3];
                s->RAMOffsetY = 0;
                s->RAMOffsetCounter = s->RAMOffsetWWS;
                s->InCounter = static_cast<uint16_t>(s->Command - 1);
                s->MDRPhase = 4;
            } else if (cmd == 2) {
                s->QMIndex = 0;
                s->InCounter = (s->Command & 1) ? 31 : 15;
                s->MDRPhase = 10;
            } else if (cmd == 3) {
                s->IDCTMIndex = 0;
                s->InCounter = 31;
                s->MDRPhase = 12;
            } else {
                s->InCounter = static_cast<uint16_t>(s->Command);
                s->InCommand = false;
                s->MDRPhase = 0;
            }
            break;
        }
        case 4: {
            if (fifoEmpty(s->InFIFO)) return;
            const uint32_t word = fifoPop(s->InFIFO);
            --s->InCounter;
            s->PixelBufferCount32 = 0;
            int32_t cost = 0;
            writeImageData(s, static_cast<uint16_t>(word), cost);
            writeImageData(s, static_cast<uint16_t>(word >> 16), cost);
            spend(s, cost);
            s->MDRPhase = 6;
            [[fallthrough]];
        }
        case 6:
            if (s->ClockCounter <= 0) return;
            s->PixelBufferReadOffset = 0;
            s->MDRPhase = 8;
            [[fallthrough]];
        case 8:
            while (s->PixelBufferReadOffset < s->PixelBufferCount32) {
                if (fifoFull(s->OutFIFO)) return;
                fifoPush(s->OutFIFO, s->PixelBuffer.pix32[s->PixelBufferReadOffset++]);
            }
            if (s->InCounter == 0xFFFF) {
                s->InCommand = false;
                s->MDRPhase = 0;
            } else {
                s->MDRPhase = 4;
            }
            break;
        case 10:
            for (;;) {
                if (fifoEmpty(s->InFIFO)) return;
                const uint32_t word = fifoPop(s->InFIFO);
                --s->InCounter;
                for (int i = 0; i < 4; ++i) {
                    const uint32_t at = (s->QMIndex + i) % 128;
                    s->QMatrix[at / 64][at % 64] = static_cast<uint8_t>(word >> (8 * i));
                }
                s->QMIndex = (s->QMIndex + 4) % 128;
                if (s->InCounter == 0xFFFF) break;
            }
            s->InCommand = false;
            s->MDRPhase = 0;
            break;
        case 12:
            for (;;) {
                if (fifoEmpty(s->InFIFO)) return;
                const uint32_t word = fifoPop(s->InFIFO);
                --s->InCounter;
                const uint32_t p = s->IDCTMIndex % 64;
                s->IDCTMatrix[(p % 8) * 8 + (p / 8) % 8] =
                    static_cast<int16_t>(static_cast<int16_t>(word) >> 3);
                const uint32_t q = p + 1;
                s->IDCTMatrix[(q % 8) * 8 + (q / 8) % 8] =
                    static_cast<int16_t>(static_cast<int16_t>(word >> 16) >> 3);
                s->IDCTMIndex = (p + 2) % 64;
                if (s->InCounter == 0xFFFF) break;
            }
            s->InCommand = false;
            s->MDRPhase = 0;
            break;
        default: // a phase outside the seven, which only a loaded state holds: without a case it would spin
            s->MDRPhase = 0;
            s->InCommand = false;
            break;
        }
    }
}

void MDEC_Write(int32_t, uint32_t address, uint32_t value) {
    MdecState* s = mdec_cur;
    if (address & 4) {
        writeControl(s, value);
        return;
    }
    if (pushData(s, value)) settle(s);
}

uint32_t MDEC_Read(int32_t, uint32_t address) {
    MdecState* s = mdec_cur;
    // The console decodes while the CPU polls: what the words given so far yield is there when it looks.
    settle(s);
    if (address & 4) return statusWord(s);
    if (fifoEmpty(s->OutFIFO)) return 0;
    const uint32_t word = fifoPop(s->OutFIFO);
    // A word taken by the CPU makes room, and the decoder goes on as it does after a DMA read.
    settle(s);
    return word;
}

void MDEC_WritePaced(uint32_t now, uint32_t address, uint32_t value) {
    MdecState* s = mdec_cur;
    pace(s, now);
    if (address & 4) {
        writeControl(s, value);
        return;
    }
    if (pushData(s, value)) pace(s, now);
}

uint32_t MDEC_ReadPaced(uint32_t now, uint32_t address) {
    MdecState* s = mdec_cur;
    pace(s, now);
    if (address & 4) return statusWord(s);
    // A read of the data port while a block is being decoded waits for that block: the decoder takes the
    // clocks the block still owes, and those of the blocks after it whose words are in (Cr and Cb come before
    // the first luma block's pixels), until pixels come out. Only a decoder waiting for words leaves the
    // FIFO empty.
    while (fifoEmpty(s->OutFIFO) && s->MDRPhase == 6 && s->ClockCounter <= 0) {
        s->ClockCounter = 1;
        MDEC_Run(0);
    }
    if (fifoEmpty(s->OutFIFO)) return 0;
    const uint32_t word = fifoPop(s->OutFIFO);
    pace(s, now);
    return word;
}

bool MDEC_DMACanWrite() {
    const MdecState* s = mdec_cur;
    return fifoEmpty(s->InFIFO) && (s->Control & (1u << 30)) && s->InCommand && s->InCounter != 0xFFFF;
}

bool MDEC_DMACanRead() {
    return dataOutRequest(mdec_cur);
}

void MDEC_DMAWrite(uint32_t word) {
    MdecState* s = mdec_cur;
    if (fifoFull(s->InFIFO)) return;
    fifoPush(s->InFIFO, word);
    s->CpuFed = false;
    MDEC_Run(0);
}

uint32_t MDEC_DMARead(uint32_t* offset) {
    MdecState* s = mdec_cur;
    if (fifoEmpty(s->OutFIFO)) {
        *offset = 0;
        return 0;
    }
    const uint32_t word = fifoPop(s->OutFIFO);
    const int32_t row = s->RAMOffsetY & 7;
    const int32_t at = ((s->RAMOffsetY & 8) ? row - 7 : row) * s->RAMOffsetWWS;
    *offset = static_cast<uint32_t>(at);
    if (--s->RAMOffsetCounter == 0) {
        s->RAMOffsetCounter = s->RAMOffsetWWS;
        ++s->RAMOffsetY;
    }
    MDEC_Run(0);
    return word;
}

int MDEC_StateAction(StateStream* state, int load, int dataOnly) {
    MdecState* live = mdec_cur;
    // A load walks the stream into a copy of the block, which is reduced and checked before it replaces the
    // block: a refused stream leaves the block as it was.
    MdecState staged = *live;
    MdecState* s = load ? &staged : live;
    constexpr uint32_t S = kStateFlagScalar;
    constexpr uint32_t W32 = kStateFlag32;
    constexpr uint32_t W16 = kStateFlag16;
    StateEntry table[] = {
        {&s->ClockCounter, 4, S, "ClockCounter"},
        {&s->MDRPhase, 4, S, "MDRPhase"},
        {s->InFIFO.data, 128, W32, "&(mdec_cur->InFIFO).data[0]"},
        {&s->InFIFO.read_pos, 4, S, "(mdec_cur->InFIFO).read_pos"},
        {&s->InFIFO.write_pos, 4, S, "(mdec_cur->InFIFO).write_pos"},
        {&s->InFIFO.in_count, 4, S, "(mdec_cur->InFIFO).in_count"},
        {s->OutFIFO.data, 128, W32, "&(mdec_cur->OutFIFO).data[0]"},
        {&s->OutFIFO.read_pos, 4, S, "(mdec_cur->OutFIFO).read_pos"},
        {&s->OutFIFO.write_pos, 4, S, "(mdec_cur->OutFIFO).write_pos"},
        {&s->OutFIFO.in_count, 4, S, "(mdec_cur->OutFIFO).in_count"},
        {s->block_y, 64, 0, "&block_y[0][0]"},
        {s->block_cb, 64, 0, "&block_cb[0][0]"},
        {s->block_cr, 64, 0, "&block_cr[0][0]"},
        {&s->Control, 4, S, "Control"},
        {&s->Command, 4, S, "Command"},
        {&s->InCommand, 1, kStateFlagBool, "InCommand"},
        {s->QMatrix, 128, 0, "&QMatrix[0][0]"},
        {&s->QMIndex, 4, S, "QMIndex"},
        {s->IDCTMatrix, 128, W16, "&IDCTMatrix[0]"},
        {&s->IDCTMIndex, 4, S, "IDCTMIndex"},
        {&s->QScale, 1, S, "QScale"},
        {s->Coeff, 128, W16, "&Coeff[0]"},
        {&s->CoeffIndex, 4, S, "CoeffIndex"},
        {&s->DecodeWB, 4, S, "DecodeWB"},
        {s->PixelBuffer.pix32, 192, W32, "&PixelBuffer.pix32[0]"},
        {&s->PixelBufferReadOffset, 4, S, "PixelBufferReadOffset"},
        {&s->PixelBufferCount32, 4, S, "PixelBufferCount32"},
        {&s->InCounter, 2, S, "InCounter"},
        {&s->RAMOffsetY, 1, S, "RAMOffsetY"},
        {&s->RAMOffsetCounter, 1, S, "RAMOffsetCounter"},
        {&s->RAMOffsetWWS, 1, S, "RAMOffsetWWS"},
        {&s->CpuFed, 1, kStateFlagBool, "CpuFed"},
        {&s->PaceTimestamp, 4, S, "PaceTimestamp"},
        {nullptr, 0, 0, nullptr},
    };
    const int result = EMUSS_StateAction(state, load, dataOnly, table, "MDEC");
    if (!load) return result;
    refusalText().clear();
    if (result == 0) return 0;
    repair(s);
    if (!consoleCouldHold(*s, refusalText())) return 0;
    *live = staged;
    return 1;
}

const char* MDEC_StateRefusal() {
    return refusalText().c_str();
}
