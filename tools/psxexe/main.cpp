// psxexe-pack [--stack-base ADDR] [--stack-size BYTES] [--gp ADDR] <input.elf> <output.exe>
//
// Writes the PS-X EXE next to its final name and renames it into place, so a failed or interrupted
// run never leaves a truncated image that a build tool would take as up to date.

#include "psxexe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Returns the exit status for a bad command line, 2, which keeps it distinct from the 1 that fail
// returns for file and packing errors.
int usage() {
    std::fputs(
        "usage: psxexe-pack [--stack-base ADDR] [--stack-size BYTES] [--gp ADDR] <input.elf> <output.exe>\n",
        stderr);
    return 2;
}

std::optional<std::uint32_t> parseU32(const char* text) {
    // strtoull would accept a leading sign and negate "-1" into a huge unsigned value, and it
    // reports no error for empty text.
    if (*text == '\0' || *text == '-' || *text == '+') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x800" is 2048, "2048" is decimal, and "010" is octal 8.
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

int fail(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "psxexe-pack: %s: %s\n", path.c_str(), why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    psxexe::PackOptions options;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--stack-base" || arg == "--stack-size" || arg == "--gp") {
            if (i + 1 >= argc) return usage();
            // The increment consumes the value, so the loop never sees it as an option or a path.
            // A repeated option overwrites the earlier value.
            const auto value = parseU32(argv[++i]);
            if (!value) {
                std::fprintf(stderr, "psxexe-pack: %s needs a 32-bit number, not '%s'\n", argv[i - 1],
                             argv[i]);
                return 2;
            }
            if (arg == "--stack-base") options.stackBase = *value;
            if (arg == "--stack-size") options.stackSize = *value;
            if (arg == "--gp") options.gp = *value;
        } else if (arg.starts_with("-")) {
            return usage();
        } else {
            paths.emplace_back(arg);
        }
    }
    if (paths.size() != 2) return usage();
    const std::string& input = paths[0];
    const std::string& output = paths[1];

    std::FILE* in = std::fopen(input.c_str(), "rb");
    if (!in) return fail(input, std::strerror(errno));
    std::vector<std::uint8_t> elf;
    std::uint8_t chunk[65536];
    bool tooBig = false;
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, in);
        if (n == 0) break;
        // Testing before the append keeps the buffer within the limit; an input of exactly the
        // limit still passes.
        if (elf.size() + n > psxexe::kMaxElfSize) {
            tooBig = true;
            break;
        }
        elf.insert(elf.end(), chunk, chunk + n);
    }
    // The error flag belongs to the stream, so it has to be read before fclose. fread returns 0
    // both at the end of the file and on an error.
    const bool readError = std::ferror(in) != 0;
    std::fclose(in);
    if (readError) return fail(input, "read error");
    if (tooBig) return fail(input, "larger than " + std::to_string(psxexe::kMaxElfSize) + " bytes");

    const psxexe::PackResult packed = psxexe::packElf(elf, options);
    if (!packed.error.empty()) return fail(input, packed.error);

    const std::string temp = output + ".partial";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) return fail(temp, std::strerror(errno));
    const bool written = std::fwrite(packed.image.data(), 1, packed.image.size(), out) == packed.image.size();
    // Buffered bytes may reach the disk only here, so a failed close counts as a failed write even
    // when fwrite took everything.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        std::remove(temp.c_str());
        return fail(temp, "write error");
    }
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
        // Saved first because remove may overwrite errno before the message is built.
        const int err = errno;
        std::remove(temp.c_str());
        return fail(output, std::strerror(err));
    }
    return 0;
}
