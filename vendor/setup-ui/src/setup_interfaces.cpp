/*
 * Connects RmlUi's system and file calls to SDL, the built-in texts and the disk. Open() turns a
 * path into a File object and a numbered handle; Read(), Seek(), Tell() and Close() go through
 * find(), which answers null for a handle that is zero, out of range or closed. Cursors are made
 * on first use and kept until the system interface goes, which must be before SDL's video part is
 * shut down.
 */
#include "setup_interfaces.h"

#include "setup_assets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace setup_ui {

SetupSystemInterface::~SetupSystemInterface() {
    for (SDL_Cursor*& c : cursors_)
        if (c != nullptr) {
            SDL_DestroyCursor(c);
            c = nullptr;
        }
}

double SetupSystemInterface::GetElapsedTime() {
    return static_cast<double>(SDL_GetTicks()) / 1000.0;
}

SDL_Cursor* SetupSystemInterface::cursor(SDL_SystemCursor which) {
    // A cursor that could not be created stays null and is tried again at the next request;
    // SDL_SetCursor(null) keeps the current cursor.
    if (cursors_[which] == nullptr) cursors_[which] = SDL_CreateSystemCursor(which);
    return cursors_[which];
}

void SetupSystemInterface::SetMouseCursor(const Rml::String& cursor_name) {
    SDL_SystemCursor which = SDL_SYSTEM_CURSOR_DEFAULT;
    if (cursor_name == "text")
        which = SDL_SYSTEM_CURSOR_TEXT;
    else if (cursor_name == "cross")
        which = SDL_SYSTEM_CURSOR_CROSSHAIR;
    else if (cursor_name == "pointer")
        which = SDL_SYSTEM_CURSOR_POINTER;
    SDL_SetCursor(cursor(which));
}

void SetupSystemInterface::SetClipboardText(const Rml::String& text) {
    SDL_SetClipboardText(text.c_str());
}

void SetupSystemInterface::GetClipboardText(Rml::String& text) {
    // SDL hands over a copy that the caller must free, and SDL_free accepts null.
    char* clip = SDL_GetClipboardText();
    text = clip != nullptr ? clip : "";
    SDL_free(clip);
}

std::size_t SetupFileInterface::MemoryFile::Read(void* buffer, std::size_t size) {
    // Seek() keeps position within the data, so the subtraction cannot wrap. With 10 bytes and
    // position 8, a request for 4 gives 2, and the next gives 0.
    const std::size_t count = std::min(size, data.size() - position);
    std::memcpy(buffer, data.data() + position, count);
    position += count;
    return count;
}

bool SetupFileInterface::MemoryFile::Seek(long offset, int origin) {
    long long base = 0;
    if (origin == SEEK_CUR)
        base = static_cast<long long>(position);
    else if (origin == SEEK_END)
        base = static_cast<long long>(data.size());
    else if (origin != SEEK_SET)
        return false;
    const long long target = base + offset;
    // The end itself is a valid place, but nothing beyond it. In 10 bytes, -3 from the end gives
    // 7, while 11 from the start is refused and leaves position alone.
    if (target < 0 || target > static_cast<long long>(data.size())) return false;
    position = static_cast<std::size_t>(target);
    return true;
}

std::size_t SetupFileInterface::FileFile::Read(void* buffer, std::size_t size) {
    stream.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(stream.gcount());
}

bool SetupFileInterface::FileFile::Seek(long offset, int origin) {
    // A read that hits the end sets the stream's eof and fail bits, and seekg() would fail while
    // they stand.
    stream.clear();
    const std::ios::seekdir dir = origin == SEEK_CUR ? std::ios::cur : origin == SEEK_END ? std::ios::end : std::ios::beg;
    stream.seekg(offset, dir);
    return stream.good();
}

std::size_t SetupFileInterface::FileFile::Tell() {
    const std::streamoff at = stream.tellg();
    return at < 0 ? 0 : static_cast<std::size_t>(at);
}

Rml::FileHandle SetupFileInterface::Open(const Rml::String& path) {
    // Only the last part of the path decides, so "ui/setup.rcss" also gets the built-in sheet, and
    // a disk file of that name is not opened.
    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::unique_ptr<File> file;
    if (name == "setup.rml") {
        file = std::make_unique<MemoryFile>(std::string(assets::kDocumentRml));
    } else if (name == "setup.rcss") {
        file = std::make_unique<MemoryFile>(std::string(assets::kDocumentRcss));
    } else {
        auto real = std::make_unique<FileFile>(path);
        if (!real->stream.is_open()) return 0;
        file = std::move(real);
    }
    files_.push_back(std::move(file));
    // The size after the push is the handle: the first file gets 1 and lies at files_[0]. This
    // leaves 0 free to mean failure.
    return files_.size();
}

SetupFileInterface::File* SetupFileInterface::find(Rml::FileHandle file) const {
    if (file == 0 || file > files_.size()) return nullptr;
    return files_[file - 1].get();
}

void SetupFileInterface::Close(Rml::FileHandle file) {
    if (find(file) != nullptr) files_[file - 1].reset();
}

std::size_t SetupFileInterface::Read(void* buffer, std::size_t size, Rml::FileHandle file) {
    File* f = find(file);
    return f != nullptr ? f->Read(buffer, size) : 0;
}

bool SetupFileInterface::Seek(Rml::FileHandle file, long offset, int origin) {
    File* f = find(file);
    return f != nullptr && f->Seek(offset, origin);
}

std::size_t SetupFileInterface::Tell(Rml::FileHandle file) {
    File* f = find(file);
    return f != nullptr ? f->Tell() : 0;
}

} // namespace setup_ui
