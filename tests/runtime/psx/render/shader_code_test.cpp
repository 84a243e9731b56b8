// The embedded shader records against the modules they carry: each module is SPIR-V 1.0 with one entry
// point "main" of its stage; the record's sampler, uniform-buffer and storage-buffer counts are what the
// module binds, where SDL's SPIR-V layout puts them (vertex storage buffers in set 0 and uniforms in set 1;
// fragment samplers in set 2 from binding 0, then its storage buffers, and uniforms in set 3). The
// presentation and menu modules also keep the names, locations and std140 offsets their callers push.
// A record whose counts disagree with its module makes SDL lay out descriptors the shader does not use,
// or leave out ones it does.
#include "psx/render/shader_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zentrix::test {
namespace {

using psx::render::ShaderCode;

enum class ShaderStage { vertex, fragment };
// The order is also the index into the kinds array in PrintTo, so the two change together.
enum class ResourceKind { sampler, uniform, storage };

// One descriptor slot as the module declares it. The same type serves for expected and reflected
// values, so a failed comparison prints both sides alike.
struct ResourceBinding {
    std::string name; // the sampler's variable, or the block's type
    ResourceKind kind = ResourceKind::sampler;
    std::uint32_t set = 0, binding = 0;
    // Stays empty for samplers. Equality compares this list in order, so a swapped pair of members
    // is a mismatch even with the same offsets.
    std::vector<std::pair<std::string, std::uint32_t>> members; // name and offset, in order
    friend bool operator==(const ResourceBinding&, const ResourceBinding&) = default;
    // GoogleTest finds this by argument-dependent lookup and prints, for example, "PC uniform set
    // 3 binding 0 fade@0 source@16" in place of raw bytes.
    friend void PrintTo(const ResourceBinding& b, std::ostream* out) {
        static const char* const kinds[] = {"sampler", "uniform", "storage"};
        *out << b.name << " " << kinds[static_cast<int>(b.kind)] << " set " << b.set << " binding " << b.binding;
        for (const auto& [member, offset] : b.members)
            *out << " " << member << "@" << offset;
    }
};

// An input or output that the module numbers with a location; built-in variables do not become
// one.
struct InterfaceVariable {
    std::string name;
    std::uint32_t location = 0;
    friend bool operator==(const InterfaceVariable&, const InterfaceVariable&) = default;
    friend void PrintTo(const InterfaceVariable& i, std::ostream* out) { *out << i.name << "@" << i.location; }
};

// What a module declares, read from its SPIR-V words.
struct ShaderReflection {
    // Both stay 0 when the module is too short to hold a header, which the magic number check then
    // reports.
    std::uint32_t magic = 0, version = 0;
    std::vector<std::pair<std::uint32_t, std::string>> entries; // execution model, name
    std::vector<ResourceBinding> bindings;
    std::vector<InterfaceVariable> inputs, outputs;
};

// SPIR-V packs text four bytes to a word, lowest byte first, and ends it with a zero byte: "main"
// is 0x6E69616D followed by a zero word. Shifting gives that order on any host. Text without a
// terminator ends with the words, and a start past the end gives an empty string.
std::string spirvString(const std::vector<std::uint32_t>& words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b) {
            const char c = static_cast<char>((words[i] >> (8 * b)) & 0xFF);
            if (c == '\0') return text;
            text += c;
        }
    return text;
}

// Works in two passes. The first files names, decorations, pointer types and variables by id; the
// second joins them, so it does not matter in which order the module declares them.
ShaderReflection reflectModule(const ShaderCode& code) {
    enum : std::uint16_t {
        kName = 5,
        kMemberName = 6,
        kEntryPoint = 15,
        kTypeSampledImage = 27,
        kTypePointer = 32,
        kVariable = 59,
        kDecorate = 71,
        kMemberDecorate = 72,
    };
    enum : std::uint32_t {
        kBlock = 2,
        kBufferBlock = 3,
        kBuiltIn = 11,
        kLocation = 30,
        kBindingDecoration = 33,
        kDescriptorSet = 34,
        kOffset = 35,
    };
    // Storage buffers have two forms: class kUniform with a kBufferBlock type, as SPIR-V 1.0
    // writes them, or the later class kStorageBuffer. Both are recognised below.
    enum : std::uint32_t { kUniformConstant = 0, kInput = 1, kUniform = 2, kOutput = 3, kStorageBuffer = 12 };

    // The record's size is in bytes. A trailing partial word would be dropped here, which is why
    // the test first asserts a multiple of 4.
    std::vector<std::uint32_t> words(code.size / 4);
    std::memcpy(words.data(), code.code, words.size() * 4);
    ShaderReflection r;
    // The header takes five words, and instructions start after it.
    if (words.size() < 5) return r;
    r.magic = words[0];
    r.version = words[1];

    std::map<std::uint32_t, std::string> names;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> memberNames;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> offsets;
    // Target id, then decoration, then its first operand. Decorations without an operand, such as
    // kBlock, hold 0, so their presence is tested with contains and not by value.
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> decorations;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> pointers; // class, pointee
    std::set<std::uint32_t> sampledImages;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> variables; // id, pointer type

    for (std::size_t at = 5; at < words.size();) {
        // The high half of the first word is the instruction's length including that word, the low
        // half its opcode: 0x0004003B is four words of opcode 59, kVariable. A length of 0 counts
        // as 1, or the walk would never move on.
        const std::uint32_t count = std::max<std::uint32_t>(words[at] >> 16, 1);
        const auto op = static_cast<std::uint16_t>(words[at] & 0xFFFF);
        // Operands only, without the opcode word. The end is clamped so that a length running past
        // the module reads nothing beyond it.
        const std::vector<std::uint32_t> w(words.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                           words.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                               at + count, words.size())));
        at += count;
        // An operand that is absent reads as 0, so short instructions need no checks of their own
        // in the cases below.
        const auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : 0u; };
        switch (op) {
        case kName: names[arg(0)] = spirvString(w, 1); break;
        case kMemberName: memberNames[{arg(0), arg(1)}] = spirvString(w, 2); break;
        // The function id between model and name is skipped. Interface ids follow the name, and
        // the string's zero byte stops the read before them.
        case kEntryPoint: r.entries.emplace_back(arg(0), spirvString(w, 2)); break;
        case kTypeSampledImage: sampledImages.insert(arg(0)); break;
        case kTypePointer: pointers[arg(0)] = {arg(1), arg(2)}; break;
        // The instruction gives the type before the id, and the pair is stored the other way
        // round. The storage class is taken later from the pointer type.
        case kVariable: variables.emplace_back(arg(1), arg(0)); break;
        case kDecorate: decorations[arg(0)][arg(1)] = arg(2); break;
        case kMemberDecorate:
            if (arg(2) == kOffset) offsets[{arg(0), arg(1)}] = arg(3);
            break;
        default: break;
        }
    }

    for (const auto& [id, pointerType] : variables) {
        const auto [storage, pointee] = pointers[pointerType];
        // A reference into a std::map stays valid when other keys are added, so the lookup of the
        // pointee's decorations below does not disturb it.
        const auto& decorated = decorations[id];
        if (storage == kInput || storage == kOutput) {
            // Built-ins such as the vertex position carry no location. A block of built-ins may be
            // marked on its members only, and the missing location skips it too.
            if (decorated.contains(kBuiltIn) || !decorated.contains(kLocation)) continue;
            (storage == kInput ? r.inputs : r.outputs).push_back({names[id], decorated.at(kLocation)});
            continue;
        }
        // Function locals and private variables bind no descriptor.
        if (storage != kUniformConstant && storage != kUniform && storage != kStorageBuffer) continue;
        ResourceBinding b;
        // A missing decoration becomes ~0u because 0 is a real set and binding and would hide the
        // omission.
        b.set = decorated.contains(kDescriptorSet) ? decorated.at(kDescriptorSet) : ~0u;
        b.binding = decorated.contains(kBindingDecoration) ? decorated.at(kBindingDecoration) : ~0u;
        if (storage == kUniformConstant) {
            b.kind = ResourceKind::sampler;
            b.name = names[id];
            // The suffix spoils the name on purpose, so the exact comparison against the table
            // fails and its message says why.
            if (!sampledImages.contains(pointee)) b.name += " (not a sampled image)";
        } else {
            const auto& typeDecorations = decorations[pointee];
            b.kind = storage == kStorageBuffer || typeDecorations.contains(kBufferBlock) ? ResourceKind::storage
                                                                                        : ResourceKind::uniform;
            // Blocks go by their type's name and samplers by their variable's, so the expected
            // tables list "PC" and "UBO".
            b.name = names[pointee];
            if (b.kind == ResourceKind::uniform && !typeDecorations.contains(kBlock)) b.name += " (not a block)";
            // Member names are keyed by index, so counting up from 0 gives declaration order and
            // stops at the first index without a name. A module stripped of its names would yield
            // no members.
            for (std::uint32_t m = 0; memberNames.contains({pointee, m}); ++m)
                b.members.emplace_back(memberNames[{pointee, m}],
                                       offsets.contains({pointee, m}) ? offsets[{pointee, m}] : ~0u);
        }
        r.bindings.push_back(std::move(b));
    }
    return r;
}

// The stage is stated by hand and checked against the module's entry point. The code pointer
// refers to a global record and owns nothing.
struct EmbeddedModule {
    const char* name;
    const ShaderCode* code;
    ShaderStage stage;
};

// Nothing fills this list automatically: a new embedded shader is checked only once it has a row
// here.
const EmbeddedModule kEmbeddedModules[] = {
    {"fullscreen vertex", &psx::render::kFullscreenVertex, ShaderStage::vertex},
    {"present fragment", &psx::render::kPresentFragment, ShaderStage::fragment},
    {"image fragment", &psx::render::kImageFragment, ShaderStage::fragment},
    {"pane vertex", &psx::render::kPaneVertex, ShaderStage::vertex},
    {"pane fragment", &psx::render::kPaneFragment, ShaderStage::fragment},
    {"menu vertex", &psx::render::kRmlVertex, ShaderStage::vertex},
    {"menu fragment", &psx::render::kRmlFragment, ShaderStage::fragment},
    {"record vertex", &psx::render::kRecordVertex, ShaderStage::vertex},
    {"record fragment", &psx::render::kRecordFragment, ShaderStage::fragment},
    {"record depth fragment", &psx::render::kRecordDepthFragment, ShaderStage::fragment},
    {"record depth-back fragment", &psx::render::kRecordDepthBackFragment, ShaderStage::fragment},
};

TEST(ShaderCode, EachRecordCountsWhatItsModuleBindsWhereSdlLooksForIt) {
    for (const EmbeddedModule& m : kEmbeddedModules) {
        SCOPED_TRACE(m.name);
        // ASSERT ends the whole test, so the modules after a badly sized one go unchecked in that
        // run.
        ASSERT_EQ(m.code->size % 4, 0u);
        const ShaderReflection r = reflectModule(*m.code);
        EXPECT_EQ(r.magic, 0x07230203u);
        EXPECT_EQ(r.version, 0x00010000u) << "SPIR-V 1.0";
        // SPIR-V's execution models: 0 is Vertex, 4 is Fragment.
        const std::uint32_t model = m.stage == ShaderStage::vertex ? 0u : 4u;
        // Comparing the whole list also catches a second entry point, not just a wrong name or
        // stage.
        EXPECT_EQ(r.entries, (std::vector<std::pair<std::uint32_t, std::string>>{{model, "main"}}));

        const std::uint32_t storageSet = m.stage == ShaderStage::vertex ? 0 : 2;
        const std::uint32_t uniformSet = m.stage == ShaderStage::vertex ? 1 : 3;
        // Sets hold slot numbers, so two variables sharing one binding count as one slot, which is
        // what the record's counts describe.
        std::set<std::uint32_t> samplers, storage, uniforms;
        for (const ResourceBinding& b : r.bindings) {
            switch (b.kind) {
            case ResourceKind::sampler:
                // Fixed for both stages: a sampler in a vertex module fails here, since set 2
                // belongs to the fragment stage.
                EXPECT_EQ(b.set, 2u) << b.name;
                samplers.insert(b.binding);
                break;
            case ResourceKind::storage:
                EXPECT_EQ(b.set, storageSet) << b.name;
                storage.insert(b.binding);
                break;
            case ResourceKind::uniform:
                EXPECT_EQ(b.set, uniformSet) << b.name;
                uniforms.insert(b.binding);
                break;
            }
        }
        EXPECT_EQ(samplers.size(), m.code->samplers);
        EXPECT_EQ(uniforms.size(), m.code->uniformBuffers);
        EXPECT_EQ(storage.size(), m.code->storageBuffers);
        // Slots are numbered from 0 without gaps; a fragment's storage buffers follow its samplers.
        const auto run = [](std::uint32_t from, std::size_t count) {
            // Builds the gapless range to compare with: from 2 with a count of 3 gives {2, 3, 4},
            // and a count of 0 gives the empty set.
            std::set<std::uint32_t> slots;
            for (std::uint32_t i = 0; i < count; ++i)
                slots.insert(from + i);
            return slots;
        };
        // The size check alone would accept {0, 2} for two samplers; compared with {0, 1} it
        // fails.
        EXPECT_EQ(samplers, run(0, samplers.size()));
        EXPECT_EQ(uniforms, run(0, uniforms.size()));
        // A fragment's samplers and storage buffers share set 2 and therefore one numbering: with
        // two samplers, a single storage buffer must sit at binding 2. A vertex module's start at
        // 0.
        EXPECT_EQ(storage, run(m.stage == ShaderStage::fragment ? std::uint32_t(samplers.size()) : 0u, storage.size()));
    }
}

// Expected lists have to be written in order of location, or of set and then binding, because only
// the reflected side is sorted before comparing.
struct InterfaceCase {
    const char* name;
    const ShaderCode* code;
    std::vector<InterfaceVariable> inputs, outputs;
    std::vector<ResourceBinding> bindings;
};

// The record modules are not in this table; the test above checks only their counts and slots.
TEST(ShaderCode, PresentationAndMenuModulesKeepTheirNamesLocationsAndOffsets) {
    using namespace psx::render;
    // Offsets are bytes into the block the caller pushes, so a shader edit that moves a member
    // needs the caller's data changed with it. Equal names do not mean equal layouts: "PC" has
    // fade at 16 in the present fragment and at 0 in the image fragment.
    const std::vector<InterfaceCase> cases = {
        {"fullscreen vertex", &kFullscreenVertex, {}, {{"v_uv", 0}}, {}},
        {"present fragment",
         &kPresentFragment,
         {{"v_uv", 0}},
         {{"o_col", 0}},
         {{"u_vram", ResourceKind::sampler, 2, 0, {}},
          {"PC", ResourceKind::uniform, 3, 0, {{"disp", 0}, {"fade", 16}, {"fmt", 32}, {"cols", 48}}}}},
        {"image fragment",
         &kImageFragment,
         {{"v_uv", 0}},
         {{"o_col", 0}},
         {{"u_img", ResourceKind::sampler, 2, 0, {}}, {"PC", ResourceKind::uniform, 3, 0, {{"fade", 0}, {"source", 16}}}}},
        {"pane vertex",
         &kPaneVertex,
         {},
         {{"v_uv", 0}, {"v_x", 1}, {"v_down", 2}},
         {{"UBO", ResourceKind::uniform, 1, 0, {{"uOrigin", 0}, {"uAxisU", 8}, {"uAxisV", 16}, {"uViewport", 24}}}}},
        {"pane fragment",
         &kPaneFragment,
         {{"v_uv", 0}, {"v_x", 1}, {"v_down", 2}},
         {{"o_col", 0}},
         {{"u_pane", ResourceKind::sampler, 2, 0, {}}, {"PC", ResourceKind::uniform, 3, 0, {{"uTint", 0}, {"uSeam", 16}}}}},
        {"menu vertex",
         &kRmlVertex,
         {{"aPos", 0}, {"aCol", 1}, {"aUv", 2}},
         {{"vCol", 0}, {"vUv", 1}},
         {{"UBO", ResourceKind::uniform, 1, 0, {{"uTranslate", 0}, {"uViewport", 8}}}}},
        {"menu fragment", &kRmlFragment, {{"vCol", 0}, {"vUv", 1}}, {{"frag", 0}}, {{"uTex", ResourceKind::sampler, 2, 0, {}}}},
    };
    // Takes its list by value, so the reflection stays as read. Sorting is needed because a module
    // may declare its variables in any order.
    const auto byLocation = [](std::vector<InterfaceVariable> list) {
        std::sort(list.begin(), list.end(), [](const InterfaceVariable& a, const InterfaceVariable& b) {
            return a.location < b.location;
        });
        return list;
    };
    // Pairs compare by set first, so a sampler at set 2 comes before a uniform block at set 3
    // although both have binding 0.
    const auto bySlot = [](std::vector<ResourceBinding> list) {
        std::sort(list.begin(), list.end(), [](const ResourceBinding& a, const ResourceBinding& b) {
            return std::pair(a.set, a.binding) < std::pair(b.set, b.binding);
        });
        return list;
    };
    for (const InterfaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ShaderReflection r = reflectModule(*c.code);
        // Vector equality also reports surplus variables, so an input or output added to a shader
        // fails until its row lists it.
        EXPECT_EQ(byLocation(r.inputs), c.inputs);
        EXPECT_EQ(byLocation(r.outputs), c.outputs);
        EXPECT_EQ(bySlot(r.bindings), c.bindings);
    }
}

} // namespace
} // namespace zentrix::test
