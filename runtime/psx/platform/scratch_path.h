#pragma once
// The one rule for files the program writes beneath scratch/ of the working directory, and the routine
// its writers open their files through: console verbs, pad-frame probes and field-end snapshots, captures
// and dumps, pad recordings, state files, reports, and the executable extracted from the disc. (Not among
// them: the memory card, opened as given, links and all, and replaced where its links lead; nor the log,
// the settings file or a bug report's folder that a setting puts beneath scratch/, which their own code
// makes and writes as given.)
//
// scratch/ itself may be a link: it is the root the developer chose. Beneath it no component is followed
// when it is a link, neither a folder nor the file itself: each folder is opened from the one before it
// without following a link, a missing folder is made the same way, and the file is opened without
// following one, so no link planted under scratch/ leads a write (or a made folder) out of it. A path
// under scratch/ with a ".." part is refused. A path anywhere else is the developer's own choice (an
// absolute path, or a relative one outside scratch/) and is opened as given, its folders made.
//
// Nothing here logs or throws. A failure is false, -1 or null, with `error` set to one sentence that names
// the path, and errno set to the failing call's error (where no call failed, one that names the fault: a
// part that is no folder, a file that is not regular), or to 0 when the rule refused the path. Any thread.
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace psx::platform {

// Whether the rule applies: a relative path whose first part (after "." parts) is scratch, with at least
// one part beneath it.
bool beneathScratch(std::string_view path);

// Whether `path` can be reached without passing a link beneath scratch/, without making or opening
// anything for writing. A part not there yet ends the walk: whatever a writer makes beneath it is new.
// Always true for a path the rule does not cover.
bool reachableWithoutLinks(const std::string& path, std::string& error);

// Makes the folder `path` and the folders above it.
bool makeFolders(const std::string& path, std::string& error);
// Makes the folders above the file `path` (none for a bare name).
bool makeParentFolders(const std::string& path, std::string& error);

// Removes the file `path`. Beneath scratch/ no folder on the way is followed when it is a link, and a link
// as the last part is removed itself, never what it names.
bool removeFile(const std::string& path, std::string& error);

// Opens `path` with open(2) `flags` (close-on-exec is added) and `mode`; no folder is made. A path the rule
// covers is also refused when it names anything but a regular file. A descriptor, or -1.
int openFile(const std::string& path, int flags, mode_t mode, std::string& error);

// Opens `path` for writing as fopen does: created when missing, emptied (or, with `append`, written at its
// end); its folder must be there (makeParentFolders makes it).
int openForWriting(const std::string& path, bool append, std::string& error);
// openForWriting as a stdio stream ("wb" or "ab"). Null on failure.
std::FILE* openStreamForWriting(const std::string& path, bool append, std::string& error);

// A file that takes its name only when it is whole: the bytes go to a temporary made exclusively in the
// name's folder (which is made when missing), which `commit` flushes to the disk and renames over the
// name. Until then the name keeps what it held, and a replacement given up (or destroyed uncommitted)
// leaves no temporary behind. Error sentences: "could not create <temporary>", "could not write
// <temporary>", "could not flush <temporary>", "could not replace <path>", or, before the temporary is
// made, the rule's refusal or a sentence that names the path or a folder on it.
class Replacement {
public:
    Replacement() = default;
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Makes the temporary for `path` with `mode` (before the umask).
    bool open(const std::string& path, std::string& error, mode_t mode = 0600);
    // The temporary's descriptor; -1 before `open`, after a failed one, and after `commit`,
    // `commitKeepingOpen` or `abandon`.
    int fd() const { return fd_; }
    // Writes all of `bytes` to the temporary.
    bool write(std::string_view bytes, std::string& error);
    // Flushes and closes the temporary and renames it over the name.
    bool commit(std::string& error);
    // commit, keeping the file open: its descriptor (positioned where writing stopped) goes to the caller,
    // who closes it. -1 on failure.
    int commitKeepingOpen(std::string& error);
    // Gives the temporary up: closed and removed.
    void abandon();

private:
    bool rename(std::string& error);

    int folder_ = -1;
    int fd_ = -1;
    std::string path_;
    std::string leaf_;
    std::string temp_;
};

// The whole of `bytes` under `path` through a Replacement (the file's mode 0600 before the umask).
bool replaceFile(const std::string& path, std::string_view bytes, std::string& error);

} // namespace psx::platform
