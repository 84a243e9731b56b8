#pragma once
// Whole-file helpers for developer outputs and data files. Writes are plain (truncate and rewrite in
// place); files that must survive a crash go through tallow's atomic write or replaceFile instead.
// Beneath scratch/ every write and every folder made keeps the rule of psx/platform/scratch_path.h (no
// link is followed, and a path the rule refuses fails with the rule's sentence as the error text).
//
// No helper throws or logs for a file-system error: failure is `false` or an empty result, with an
// error text where the helper takes one, which replaces whatever the caller's text held, for the caller
// to log.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Fs {
public:
    Fs() = delete;

    // True when the path names an existing object, following symbolic links (a dangling link is false).
    static bool exists(const std::string& path);
    // True when every directory above the file exists afterwards; a bare file name needs none.
    static bool ensureParentDirs(const std::string& path);
    // As above; on a failure the scratch/ rule refused, `refusal` holds the rule's sentence (else it is
    // emptied), for a caller that logs it.
    static bool ensureParentDirs(const std::string& path, std::string& refusal);
    // Creates missing parent directories, then truncates and rewrites the file in place. A failed write
    // removes the file, so no truncated file is left under the asked-for name.
    static bool writeFile(const std::string& path, const void* data, std::size_t size, std::string& error);
    // Creates missing parent directories, writes the bytes to a new file of a unique name beside `path`,
    // flushes it to the disk and renames it over `path`: an interrupted write never leaves a short file
    // under the name, and a failed one leaves the old file as it was. Errors carry the system's reason,
    // except beneath scratch/, where a temporary that could not be made, written, flushed or renamed is
    // named without it.
    static bool replaceFile(const std::string& path, const void* data, std::size_t size, std::string& error);
    // The whole file; an empty file gives an empty vector, a failure gives nothing.
    static std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& error);
    // The first regular file in `directory` (links followed, unreadable entries passed over) whose
    // extension (with its dot, e.g. ".chd") matches `extension` without regard to case, as directory/name,
    // in the order the directory lists its entries. Empty when there is none or the directory cannot be
    // read. A second match is warned about on channel "fs" and ends the search; the first stays the answer.
    static std::string findFirstWithExtension(const std::string& directory, const std::string& extension);
};
