#pragma once
// What the document layer asks of its host: a system interface (time, log, cursors, clipboard, the
// on-screen keyboard), a file interface (documents, linked sheets, font files) and a render interface
// (geometry, textures, scissor). The host installs them before Initialise; the layer borrows them and
// never deletes them. Main thread only.
#include "rml/types.h"

namespace Rml {

namespace Log {
enum Type { LT_ERROR, LT_WARNING, LT_INFO, LT_DEBUG };
// Through the installed system interface (or the default one).
void Message(Type type, const String& message);
} // namespace Log

class SystemInterface {
public:
    virtual ~SystemInterface();
    // Seconds since some fixed start; the layer itself never asks for it.
    virtual double GetElapsedTime();
    // The default writes to the project log on channel "rmlui". The result is unused.
    virtual bool LogMessage(Log::Type type, const String& message);
    virtual void SetMouseCursor(const String& cursor_name);
    virtual void SetClipboardText(const String& text);
    virtual void GetClipboardText(String& text);
    // A text field gained (Activate) or lost (Deactivate) the keyboard focus.
    virtual void ActivateKeyboard(Vector2f caret_position, float line_height);
    virtual void DeactivateKeyboard();
};

class FileInterface {
public:
    virtual ~FileInterface();
    // 0 when the file cannot be opened.
    virtual FileHandle Open(const String& path) = 0;
    virtual void Close(FileHandle file) = 0;
    virtual std::size_t Read(void* buffer, std::size_t size, FileHandle file) = 0;
    // origin is SEEK_SET, SEEK_CUR or SEEK_END.
    virtual bool Seek(FileHandle file, long offset, int origin) = 0;
    virtual std::size_t Tell(FileHandle file) = 0;
    // By seeking to the end and back unless overridden.
    virtual std::size_t Length(FileHandle file);
    // The whole file; false when it cannot be opened or read, or is longer than kMaxMarkupBytes.
    virtual bool LoadFile(const String& path, String& out_data);
};

class RenderInterface {
public:
    virtual ~RenderInterface();
    // 0 means "no geometry": the layer then draws nothing for it.
    virtual CompiledGeometryHandle CompileGeometry(Span<const Vertex> vertices, Span<const int> indices) = 0;
    virtual void RenderGeometry(CompiledGeometryHandle geometry, Vector2f translation, TextureHandle texture) = 0;
    virtual void ReleaseGeometry(CompiledGeometryHandle geometry) = 0;
    // Loads an image by its resolved path; sets its size. 0 when it cannot.
    virtual TextureHandle LoadTexture(Vector2i& texture_dimensions, const String& source) = 0;
    // Premultiplied RGBA bytes, rows top first, 4 × width bytes each. 0 when it cannot.
    virtual TextureHandle GenerateTexture(Span<const byte> source, Vector2i source_dimensions) = 0;
    virtual void ReleaseTexture(TextureHandle texture) = 0;
    virtual void EnableScissorRegion(bool enable) = 0;
    virtual void SetScissorRegion(Rectanglei region) = 0;
};

// Reads files by path with the C library: what the layer uses when the host installs no file interface.
class DefaultFileInterface : public FileInterface {
public:
    FileHandle Open(const String& path) override;
    void Close(FileHandle file) override;
    std::size_t Read(void* buffer, std::size_t size, FileHandle file) override;
    bool Seek(FileHandle file, long offset, int origin) override;
    std::size_t Tell(FileHandle file) override;
};

} // namespace Rml
