#pragma once
// What the setup screen installs in the document layer besides its renderer: a system interface over
// SDL (time, cursors, clipboard) and a file interface that serves the built-in "setup.rml" and
// "setup.rcss" from memory and every other name from disk. The setup screen's thread only.
#include "rml/core.h"

#include <SDL3/SDL.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace setup_ui {

class SetupSystemInterface : public Rml::SystemInterface {
public:
    SetupSystemInterface() = default;
    ~SetupSystemInterface() override;
    SetupSystemInterface(const SetupSystemInterface&) = delete;
    SetupSystemInterface& operator=(const SetupSystemInterface&) = delete;

    double GetElapsedTime() override;
    // "text", "cross" and "pointer" have SDL cursors of their own; any other name is the default one.
    void SetMouseCursor(const Rml::String& cursor_name) override;
    void SetClipboardText(const Rml::String& text) override;
    void GetClipboardText(Rml::String& text) override;

private:
    SDL_Cursor* cursor(SDL_SystemCursor which);
    SDL_Cursor* cursors_[SDL_SYSTEM_CURSOR_COUNT] = {};
};

class SetupFileInterface : public Rml::FileInterface {
public:
    struct File {
        virtual ~File() = default;
        virtual std::size_t Read(void* buffer, std::size_t size) = 0;
        virtual bool Seek(long offset, int origin) = 0;
        virtual std::size_t Tell() = 0;
    };
    // A copy of a built-in text.
    struct MemoryFile : File {
        explicit MemoryFile(std::string text) : data(std::move(text)) {}
        std::size_t Read(void* buffer, std::size_t size) override;
        bool Seek(long offset, int origin) override;
        std::size_t Tell() override { return position; }
        std::string data;
        std::size_t position = 0;
    };
    struct FileFile : File {
        explicit FileFile(const std::string& path) : stream(path, std::ios::binary) {}
        std::size_t Read(void* buffer, std::size_t size) override;
        bool Seek(long offset, int origin) override;
        std::size_t Tell() override;
        std::ifstream stream;
    };

    // Handles are 1-based places in the list of files opened; a closed file's place is not reused.
    Rml::FileHandle Open(const Rml::String& path) override;
    void Close(Rml::FileHandle file) override;
    std::size_t Read(void* buffer, std::size_t size, Rml::FileHandle file) override;
    bool Seek(Rml::FileHandle file, long offset, int origin) override;
    std::size_t Tell(Rml::FileHandle file) override;

private:
    File* find(Rml::FileHandle file) const;
    std::vector<std::unique_ptr<File>> files_;
};

} // namespace setup_ui
