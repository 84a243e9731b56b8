// The embedded shaders decide no branch on uniform values alone. A driver may specialise a shader on the
// uniform values that decide its branches, and the software driver here builds a new shader at every draw
// after new uniforms and keeps each one: a single such branch in a shader drawn every field costs memory
// every field. The SPIR-V is walked as the driver walks its own form: a condition counts as uniform when
// everything it is computed from is a constant or a load from a uniform block, through local variables,
// function arguments and return values.
#include "psx/render/shader_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

struct Instruction {
    std::uint16_t op = 0;
    std::vector<std::uint32_t> words; // the operands after the opcode word
};

enum Op : std::uint16_t {
    kUndef = 1,
    kExtInst = 12,
    kTypePointer = 32,
    kConstantTrue = 41,
    kSpecConstantOp = 52,
    kFunction = 54,
    kFunctionParameter = 55,
    kFunctionCall = 57,
    kVariable = 59,
    kLoad = 61,
    kStore = 62,
    kAccessChain = 65,
    kInBoundsAccessChain = 66,
    kDecorate = 71,
    kVectorShuffle = 79,
    kCompositeExtract = 81,
    kCompositeInsert = 82,
    kSampledImage = 86,
    kImageQuerySamples = 107,
    kPhi = 245,
    kBranchConditional = 250,
    kSwitch = 251,
    kReturnValue = 254,
};
constexpr std::uint32_t kStorageUniform = 2;
constexpr std::uint32_t kDecorationBufferBlock = 3;

class Module {
public:
    explicit Module(const psx::render::ShaderCode& code) {
        std::vector<std::uint32_t> words(code.size / 4);
        std::memcpy(words.data(), code.code, words.size() * 4);
        std::uint32_t function = 0;
        for (std::size_t at = 5; at < words.size();) {
            const std::uint32_t count = words[at] >> 16;
            Instruction in{static_cast<std::uint16_t>(words[at] & 0xFFFF),
                           {words.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                            words.begin() + static_cast<std::ptrdiff_t>(at + (count == 0 ? 1 : count))}};
            at += count == 0 ? 1 : count;
            const auto result = [&](std::size_t i) { return i < in.words.size() ? in.words[i] : 0u; };
            switch (in.op) {
            case kDecorate:
                if (result(1) == kDecorationBufferBlock) bufferBlocks_.insert(result(0));
                break;
            case kTypePointer:
                pointee_[result(0)] = result(2);
                break;
            case kFunction:
                function = result(1);
                break;
            case kFunctionParameter:
                parameters_[result(1)] = {function, parameterCount_[function]++};
                break;
            case kFunctionCall:
                calls_[result(2)].push_back({in.words.begin() + 3, in.words.end()});
                break;
            case kStore:
                stores_[result(0)].push_back(result(1));
                break;
            case kReturnValue:
                returns_[function].push_back(result(0));
                break;
            case kBranchConditional:
            case kSwitch:
                conditions_.push_back(result(0));
                break;
            default:
                break;
            }
            if (hasResult(in.op) && in.words.size() >= 2) defs_[result(1)] = in;
        }
    }

    // The conditions of branches and switches that only uniform values decide.
    std::vector<std::uint32_t> uniformConditions() {
        std::vector<std::uint32_t> found;
        for (std::uint32_t c : conditions_)
            if (uniform(c)) found.push_back(c);
        return found;
    }

private:
    // Instructions with a result type and a result id that a value can come from.
    static bool hasResult(std::uint16_t op) {
        return op == kUndef || op == kExtInst || (op >= kConstantTrue && op <= 46) ||
               (op >= 48 && op <= kSpecConstantOp) || op == kFunctionCall || (op >= kVariable && op <= kLoad) ||
               (op >= kAccessChain && op <= 68) || (op >= 77 && op <= 84) || (op >= kSampledImage && op <= 215) ||
               op == kPhi;
    }

    bool uniform(std::uint32_t id) {
        if (const auto it = memo_.find(id); it != memo_.end()) return it->second;
        memo_[id] = false; // a cycle decides nothing
        const bool result = decide(id);
        memo_[id] = result;
        return result;
    }

    bool decide(std::uint32_t id) {
        if (parameters_.contains(id)) return pointer(id);
        const auto it = defs_.find(id);
        if (it == defs_.end()) return false;
        const Instruction& in = it->second;
        const std::vector<std::uint32_t>& w = in.words;
        if (in.op == kUndef || (in.op >= kConstantTrue && in.op <= kSpecConstantOp)) return true;
        if (in.op >= kSampledImage && in.op <= kImageQuerySamples) return false;
        switch (in.op) {
        case kVariable:
            return false;
        case kLoad:
            return pointer(w[2]);
        case kFunctionCall: {
            const auto r = returns_.find(w[2]);
            if (r == returns_.end()) return false;
            for (std::uint32_t v : r->second)
                if (!uniform(v)) return false;
            for (std::size_t i = 3; i < w.size(); ++i)
                if (!pointer(w[i]) && !uniform(w[i])) return false;
            return true;
        }
        case kPhi:
            for (std::size_t i = 2; i < w.size(); i += 2)
                if (!uniform(w[i])) return false;
            return true;
        case kExtInst:
            return operands(w, 4, w.size());
        case kVectorShuffle:
            return operands(w, 2, 4);
        case kCompositeExtract:
            return operands(w, 2, 3);
        case kCompositeInsert:
            return operands(w, 2, 4);
        default:
            return operands(w, 2, w.size());
        }
    }

    bool operands(const std::vector<std::uint32_t>& w, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < w.size(); ++i)
            if (defs_.contains(w[i]) || parameters_.contains(w[i]))
                if (!uniform(w[i])) return false;
        return true;
    }

    // Whether what a pointer points at holds uniform values only: a uniform block (not a storage buffer,
    // which SPIR-V 1.0 also places in the uniform storage class), or a local variable, parameter or
    // element of one whose every store is uniform, reached through uniform indices.
    bool pointer(std::uint32_t id) {
        std::uint32_t base = id;
        while (defs_.contains(base) &&
               (defs_[base].op == kAccessChain || defs_[base].op == kInBoundsAccessChain)) {
            const std::vector<std::uint32_t>& w = defs_[base].words;
            for (std::size_t i = 3; i < w.size(); ++i)
                if (!uniform(w[i])) return false;
            base = w[2];
        }
        if (const auto p = parameters_.find(base); p != parameters_.end()) {
            const auto c = calls_.find(p->second.function);
            if (c == calls_.end()) return false;
            for (const std::vector<std::uint32_t>& arguments : c->second)
                if (p->second.index >= arguments.size() || !pointer(arguments[p->second.index])) return false;
            return allUniform(storedInto(base));
        }
        const auto v = defs_.find(base);
        if (v == defs_.end() || v->second.op != kVariable) return false;
        if (v->second.words[2] == kStorageUniform)
            return !bufferBlocks_.contains(pointee_[v->second.words[0]]);
        // A local variable holds uniform values when it has no start value and all that is stored into it is
        // uniform; inputs, samplers and outputs are never stored into and read.
        if (v->second.words.size() >= 4) return false;
        const std::vector<std::uint32_t> values = storedInto(base);
        return !values.empty() && allUniform(values);
    }

    // The values stored through a variable or parameter, or through a pointer into it.
    std::vector<std::uint32_t> storedInto(std::uint32_t base) {
        std::vector<std::uint32_t> found;
        for (const auto& [target, values] : stores_)
            if (baseOf(target) == base) found.insert(found.end(), values.begin(), values.end());
        return found;
    }
    bool allUniform(const std::vector<std::uint32_t>& values) {
        for (std::uint32_t value : values)
            if (!uniform(value)) return false;
        return true;
    }
    std::uint32_t baseOf(std::uint32_t id) {
        while (defs_.contains(id) && (defs_[id].op == kAccessChain || defs_[id].op == kInBoundsAccessChain))
            id = defs_[id].words[2];
        return id;
    }

    struct Parameter {
        std::uint32_t function = 0;
        std::size_t index = 0;
    };
    std::map<std::uint32_t, Instruction> defs_;
    std::map<std::uint32_t, Parameter> parameters_;
    std::map<std::uint32_t, std::size_t> parameterCount_;
    std::map<std::uint32_t, std::vector<std::vector<std::uint32_t>>> calls_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> stores_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> returns_;
    std::map<std::uint32_t, std::uint32_t> pointee_;
    std::set<std::uint32_t> bufferBlocks_;
    std::vector<std::uint32_t> conditions_;
    std::map<std::uint32_t, bool> memo_;
};

TEST(ShaderBranches, NoEmbeddedShaderBranchesOnUniformValuesAlone) {
    using namespace psx::render;
    const std::pair<const char*, const ShaderCode*> shaders[] = {
        {"fullscreen.vert", &kFullscreenVertex}, {"present.frag", &kPresentFragment},
        {"image.frag", &kImageFragment},         {"pane.vert", &kPaneVertex},
        {"pane.frag", &kPaneFragment},           {"rml.vert", &kRmlVertex},
        {"rml.frag", &kRmlFragment},             {"record.vert", &kRecordVertex},
        {"record.frag", &kRecordFragment},       {"recordDepth.frag", &kRecordDepthFragment},
        {"recordDepthBack.frag", &kRecordDepthBackFragment},
    };
    for (const auto& [name, code] : shaders) {
        ASSERT_GT(code->size, 20u) << name;
        Module module(*code);
        const std::vector<std::uint32_t> found = module.uniformConditions();
        std::string ids;
        for (std::uint32_t id : found)
            ids += " %" + std::to_string(id);
        EXPECT_TRUE(found.empty()) << name << " branches on uniform values alone at" << ids;
    }
}

} // namespace
} // namespace zentrix::test
