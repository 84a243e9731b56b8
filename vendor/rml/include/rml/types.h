#pragma once
// The small value types the document layer and its interfaces share: strings, vectors, rectangles,
// colours and the 20-byte vertex of compiled geometry. Plain data; any thread may use them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Rml {

using String = std::string;
using StringList = std::vector<String>;
using byte = unsigned char;
template <typename T>
using Span = std::span<T>;

struct Vector2i {
    int x = 0;
    int y = 0;
    friend bool operator==(const Vector2i&, const Vector2i&) = default;
};

struct Vector2f {
    float x = 0.f;
    float y = 0.f;
    friend bool operator==(const Vector2f&, const Vector2f&) = default;
    Vector2f operator+(Vector2f o) const { return {x + o.x, y + o.y}; }
    Vector2f operator-(Vector2f o) const { return {x - o.x, y - o.y}; }
};

// Two corners: p0 top-left (inclusive), p1 bottom-right (exclusive).
struct Rectanglei {
    Vector2i p0;
    Vector2i p1;
    static Rectanglei FromCorners(Vector2i top_left, Vector2i bottom_right) { return {top_left, bottom_right}; }
    static Rectanglei FromPositionSize(Vector2i position, Vector2i size) {
        return {position, {position.x + size.x, position.y + size.y}};
    }
    int Left() const { return p0.x; }
    int Top() const { return p0.y; }
    int Right() const { return p1.x; }
    int Bottom() const { return p1.y; }
    int Width() const { return p1.x - p0.x; }
    int Height() const { return p1.y - p0.y; }
    friend bool operator==(const Rectanglei&, const Rectanglei&) = default;
};

// Straight (not premultiplied) 8-bit RGBA, as style sheets write colours.
struct Colourb {
    byte red = 0;
    byte green = 0;
    byte blue = 0;
    byte alpha = 255;
    friend bool operator==(const Colourb&, const Colourb&) = default;
};

// Premultiplied 8-bit RGBA, as geometry carries colours to the render interface.
struct ColourbPremultiplied {
    byte red = 0;
    byte green = 0;
    byte blue = 0;
    byte alpha = 0;
    friend bool operator==(const ColourbPremultiplied&, const ColourbPremultiplied&) = default;
};

struct Vertex {
    Vector2f position;
    ColourbPremultiplied colour;
    Vector2f tex_coord;
};
static_assert(sizeof(Vertex) == 20, "render interfaces upload vertices as 20-byte records");

using CompiledGeometryHandle = std::uintptr_t;
using TextureHandle = std::uintptr_t;
using FileHandle = std::uintptr_t;

class Element;
class ElementDocument;
class Context;
using ElementPtr = std::unique_ptr<Element>;
using ElementList = std::vector<Element*>;

enum class ModalFlag { None, Modal, Keep };
enum class FocusFlag { None, Document, Keep, Auto };
enum class ScrollFlag { None, Auto };

enum class ScrollAlignment { Start, Center, End, Nearest };
enum class ScrollBehavior { Auto, Smooth, Instant };
enum class ScrollParentage { All, Closest };
struct ScrollIntoViewOptions {
    ScrollAlignment vertical = ScrollAlignment::Nearest;
    ScrollAlignment horizontal = ScrollAlignment::Nearest;
    ScrollBehavior behavior = ScrollBehavior::Instant;
    ScrollParentage parentage = ScrollParentage::All;
};

} // namespace Rml
