#pragma once
// The objects that only the widened picture shows: off the game's 4:3 screen but inside the presented
// one. The on-screen tests remember them; around the game's object draw pass, and only there, they are
// marked on screen so that the pass draws them into the margins. Entries live until a later test of the
// same object finds it on the 4:3 screen or outside the presented picture; raise passes over entries
// whose object has since been freed or reused. Game thread only.
#include <cstdint>
#include <unordered_map>
#include <vector>

class Core;

namespace kr::cull {

class WidenedObjects {
public:
    // Forgets the object when the game sees it or the presented picture does not; otherwise remembers it
    // with its byte +1 as it is now.
    void record(Core& core, std::uint32_t object, bool onRetail, bool onPresented);
    // Marks on screen every remembered object that is still live, still the same object and not already
    // marked; answers those it marked.
    std::vector<std::uint32_t> raise(Core& core) const;
    // Clears the on-screen mark of each object.
    void lower(Core& core, const std::vector<std::uint32_t>& raised) const;

    std::size_t size() const { return objects_.size(); }
    bool contains(std::uint32_t object) const { return objects_.count(object) != 0; }

private:
    std::unordered_map<std::uint32_t, std::uint8_t> objects_;
};

} // namespace kr::cull
