/*
 * Saves and restores the guest processor, its RAM and scratchpad, the active code images and the
 * geometry coprocessor as byte payloads. The functions come in write and read pairs, and each
 * reader must take the fields in the order and widths its writer used, because the payload carries
 * no field names. The cpu and images payloads open with a layout byte, while the others rely on
 * lengths alone. Apart from the two raw memories, a reader fills locals, asks decoded() for one
 * verdict on the reads before it, and then assigns.
 */
#include "psx/state/device_cpu.h"

#include "cpu/image_identity.h"
#include "psx/core/core.h"
#include "psx/game/game.h"

#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <vector>

namespace psx::state {

namespace {

// Goes out as the first byte of the cpu payload and is checked before any field is read. A change
// to the order or width of those fields needs a new value, or payloads already saved would be
// decoded wrongly.
constexpr std::uint8_t kCpuLayout = 4;
constexpr std::uint8_t kImagesLayout = 1;
// 64 registers of 4 bytes: 32 data registers followed by 32 control registers.
constexpr std::uint32_t kGteRegisterBytes = 256;

// A block of N: the u32 N, then N raw bytes.
void writeBlock(psx::platform::BlobWriter& w, std::span<const std::uint8_t> bytes) {
    w.blob(bytes);
}

// Taking the array by reference keeps its length, so sizeof covers all N words. The result is a
// view in host byte order and lives only as long as the array.
template <typename Word, std::size_t N>
std::span<const std::uint8_t> bytesOf(const Word (&words)[N]) {
    return {reinterpret_cast<const std::uint8_t*>(words), sizeof words};
}

// Reads a block of exactly sizeof(out) bytes into `out`; a different length or a short payload clears ok
// and takes nothing.
template <typename Word, std::size_t N>
void readBlock(psx::platform::BlobReader& r, Word (&out)[N]) {
    r.array(std::span<Word>(out, N));
}

// The memory's bytes from the front of the payload; bytes after them are not read.
bool readMemory(psx::platform::BlobReader& r, std::span<std::uint8_t> memory, const char* name,
                std::string& error) {
    if (r.ok() && r.size() - r.position() >= memory.size()) {
        r.bytes(memory);
        return true;
    }
    r.fail();
    error = std::string("the ") + name + " section is " + std::to_string(r.size()) + " bytes; " +
            std::to_string(memory.size()) + " were needed";
    return false;
}

} // namespace

// With 32 general and 16 COP0 registers the payload is 1 + (4 + 128) + 12 + (4 + 64) + 4 = 217
// bytes.
void writeCpuSection(Core& core, psx::platform::BlobWriter& w) {
    w.u8(kCpuLayout);
    writeBlock(w, bytesOf(core.regs.r));
    w.u32(core.regs.hi);
    w.u32(core.regs.lo);
    w.u32(core.regs.pc);
    writeBlock(w, bytesOf(core.cop0));
    w.u32(std::atomic_ref<std::uint32_t>(core.pendingWork).load());
}

bool readCpuSection(Core& core, psx::platform::BlobReader& r, std::string& error) {
    if (!r.expectLayout("cpu", kCpuLayout, error)) return false;
    std::uint32_t gpr[32] = {};
    std::uint32_t cop0[16] = {};
    readBlock(r, gpr);
    const std::uint32_t hi = r.u32();
    const std::uint32_t lo = r.u32();
    const std::uint32_t pc = r.u32();
    readBlock(r, cop0);
    const std::uint32_t pendingWork = r.u32();
    if (!r.decoded("cpu", error)) return false;

    std::memcpy(core.regs.r, gpr, sizeof gpr);
    // Register 0 of a MIPS processor reads as zero, so a payload holding another value there must
    // not carry it into the machine.
    core.regs.r[0] = 0;
    core.regs.hi = hi;
    core.regs.lo = lo;
    core.regs.pc = pc;
    std::memcpy(core.cop0, cop0, sizeof cop0);
    // Bits 1 and 2 of the word are changed only with atomic operations, also on the host threads of the
    // guest task coroutines (in strict hand-off with this one, never at the same time); the whole word is
    // replaced with one atomic store to keep to that.
    std::atomic_ref<std::uint32_t>(core.pendingWork).store(pendingWork);
    // Not part of the payload, so it is reset rather than left describing the state before the
    // load.
    core.activeHostEntry = 0;
    return true;
}

void writeRamSection(Core& core, psx::platform::BlobWriter& w) {
    // Raw bytes with no length or layout byte in front.
    w.bytes(core.ram);
}

bool readRamSection(Core& core, psx::platform::BlobReader& r, std::string& error) {
    return readMemory(r, core.ram, "ram", error);
}

void writeScratchpadSection(Core& core, psx::platform::BlobWriter& w) {
    w.bytes(core.scratch);
}

bool readScratchpadSection(Core& core, psx::platform::BlobReader& r, std::string& error) {
    return readMemory(r, core.scratch, "scratchpad", error);
}

// Each image is a length-prefixed name without a terminator, a digest, and a counted list of
// ranges. A 5-character name with two ranges takes 4 + 5 + 8 + 4 + 2 * 8 = 37 bytes.
void writeImagesSection(Core& core, psx::platform::BlobWriter& w) {
    const std::vector<psx::cpu::ImageDescription> images = core.imageCatalog().activeResidencies();
    w.u8(kImagesLayout);
    w.u32(static_cast<std::uint32_t>(images.size()));
    for (const psx::cpu::ImageDescription& image : images) {
        w.u32(static_cast<std::uint32_t>(image.name.size()));
        w.bytes({reinterpret_cast<const std::uint8_t*>(image.name.data()), image.name.size()});
        w.u64(image.digest);
        w.u32(static_cast<std::uint32_t>(image.residencies.size()));
        for (const GuestAddressRange& range : image.residencies) {
            w.u32(range.begin);
            w.u32(range.end);
        }
    }
}

bool readImagesSection(Core& core, psx::platform::BlobReader& r, std::string& error) {
    if (!r.expectLayout("images", kImagesLayout, error)) return false;
    const std::uint32_t count = r.u32();
    // Checked before the vector is sized, so a corrupt count cannot force a huge allocation;
    // exactly kMaxImages still passes.
    if (count > kMaxImages) {
        error = "images: " + std::to_string(count) + " residencies is past any machine's";
        return false;
    }
    std::vector<psx::cpu::ImageDescription> images(count);
    for (psx::cpu::ImageDescription& image : images) {
        const std::uint32_t nameLength = r.u32();
        // The name is resized only once that many bytes are known to remain.
        if (r.ok() && r.size() - r.position() >= nameLength) {
            image.name.resize(nameLength);
            r.bytes({reinterpret_cast<std::uint8_t*>(image.name.data()), image.name.size()});
        } else {
            r.fail();
        }
        image.digest = r.u64();
        const std::uint32_t ranges = r.u32();
        if (ranges > kMaxImageRanges) {
            error = "images: a residency of " + std::to_string(ranges) + " ranges is malformed";
            return false;
        }
        // Once the reader has failed every further count reads as 0, so nothing here grows past what the
        // payload holds.
        for (std::uint32_t i = 0; i < ranges && r.ok(); ++i) {
            GuestAddressRange range;
            range.begin = r.u32();
            range.end = r.u32();
            image.residencies.push_back(range);
        }
    }
    if (!r.decoded("images", error)) return false;
    core.imageCatalog().adopt(images);
    return true;
}

void writeGteSection(Game& game, psx::platform::BlobWriter& w) {
    const GteRegs& regs = game.core.gte.regs;
    std::array<std::uint8_t, kGteRegisterBytes> registers{};
    std::memcpy(registers.data(), regs.dr, sizeof regs.dr);
    std::memcpy(registers.data() + sizeof regs.dr, regs.cr, sizeof regs.cr);
    writeBlock(w, registers);
    w.u32(regs.flags);
}

bool readGteSection(Game& game, psx::platform::BlobReader& r, std::string& error) {
    std::uint32_t registers[64] = {};
    readBlock(r, registers);
    const std::uint32_t flags = r.u32();
    if (!r.decoded("gte", error)) return false;

    psx::cpu::Gte& gte = game.core.gte;
    GteRegs& regs = gte.regs;
    // Must run before the copy into regs.dr, since it compares the loaded words with the old ones.
    // A slot whose word is unchanged keeps its existing precise position.
    for (std::uint32_t slot = 0; slot < psx::cpu::Gte::kScreenSlots; ++slot) {
        const std::uint32_t word = registers[GTE_SXY0 + slot];
        if (word != regs.dr[GTE_SXY0 + slot]) regs.precise_fifo[slot] = psx::cpu::Gte::ownPosition(word);
    }
    std::memcpy(regs.dr, registers, sizeof regs.dr);
    // The offset counts words: 32 words are the 128 bytes of data registers that the writer put
    // first.
    std::memcpy(regs.cr, registers + 32, sizeof regs.cr);
    regs.flags = flags;
    gte.clearAdjustment();
    regs.cr_view = regs.cr;
    regs.dr_view = regs.dr;
    return true;
}

} // namespace psx::state
