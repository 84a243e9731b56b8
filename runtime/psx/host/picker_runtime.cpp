/*
 * Offers the selector's debug verbs and turns them into requests. The verbs are registered once,
 * in the constructor, and look at content only when called, so they answer with a refusal until
 * bind() has supplied it. pick() and select() start and move nothing themselves: they leave their
 * result in pendingPick, focusRequest or pendingSteps and return a line of text.
 */
#include "psx/host/picker_runtime.h"

#include "psx/host/picker_content.h"
#include "tallow/format.h"

namespace psx::host {
namespace {

constexpr const char* kNotUp = "refused: the selector is not up";

} // namespace

PickerRuntime::PickerRuntime() {
    using psx::game::DebugCall;
    using psx::game::DebugNames;
    using psx::game::DebugParam;
    // These functions capture this, so the object must stay at its address for as long as the menu
    // can call them.
    const DebugNames slugs{[this](Core&) { return panelCount(); },
                           [this](Core&, int i) { return panelSlug(i); }};
    // The two directions come before the panels, hence the 2 added here and taken off below: with
    // 3 panels there are 5 names, and name 4 is panel 2.
    const DebugNames panels{[this](Core&) { return panelCount() + 2; },
                            [this](Core&, int i) -> std::string {
                                if (i == 0) return "left";
                                if (i == 1) return "right";
                                return panelSlug(i - 2);
                            }};
    menu.section("Title Selection");
    menu.verb(
        {.name = "picker", .help = "List the titles", .parameters = {}, .action = [this](DebugCall call) {
             call.out += listing();
         }});
    menu.verb({.name = "pick",
               .help = "Start a title",
               .parameters = {DebugParam::word("title", slugs)},
               .action = [this](DebugCall call) { call.out += pick(call.values.word[0]); },
               .menuRow = true});
    menu.verb({.name = "select",
               .help = "Move the selection",
               .parameters = {DebugParam::word("panel", panels)},
               .action = [this](DebugCall call) { call.out += select(call.values.word[0]); }});
}

// Keeps only the address, so the content must outlive its use here. Older requests are dropped
// because a focus index counts into the panels of the earlier content.
void PickerRuntime::bind(const PickerContent& panels) {
    content = &panels;
    pendingPick.reset();
    focusRequest.reset();
    pendingSteps = 0;
}

int PickerRuntime::panelCount() const {
    return content != nullptr ? content->panelCount() : 0;
}

std::string PickerRuntime::panelSlug(int i) const {
    if (content == nullptr || i < 0 || i >= content->panelCount()) return {};
    return std::string(content->panelTitle(i).identity.userDataSlug);
}

std::string PickerRuntime::listing() const {
    return content != nullptr ? content->listing() : std::string(kNotUp);
}

std::string PickerRuntime::pick(std::string_view title) {
    if (content == nullptr) return kNotUp;
    std::string reason;
    // Searches all probed titles, so a startable title that the player's list kept out of the
    // panels can still be picked.
    const TitleAvailability* found = content->findAvailable(title, reason);
    if (found == nullptr) return "refused: " + reason;
    pendingPick = std::string(found->identity.userDataSlug);
    return tallow::format("ok: starting {}", *pendingPick);
}

std::string PickerRuntime::select(std::string_view word) {
    if (content == nullptr || content->panelCount() == 0) return "refused: there are no panels to select";
    if (word == "right" || word == "left") {
        // Steps add up until they are taken: right, right, left leaves 1. A panel named by slug
        // replaces the earlier focus request instead.
        pendingSteps += word == "right" ? 1 : -1;
        return tallow::format("ok: step {}", word);
    }
    focusRequest = content->panelOf(word);
    return tallow::format("ok: panel {} ({})", *focusRequest, word);
}

} // namespace psx::host
