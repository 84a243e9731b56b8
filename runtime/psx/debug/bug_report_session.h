#pragma once
// A bug report from inside the running game. The B key asks for one; at the next field boundary a draft
// opens under the report root, the first frame record sealed after that is kept as the GPU device's
// picture and its present is shot with the overlay; at the first boundary after the shot (or at the
// fourth without one) the game freezes, the captures are written into the draft, and the report form is
// held over the frozen picture until the player saves or cancels. A save commits the report directory;
// a cancel, or a Game that ends first, leaves no report on disk (the report root stays).
//
// One per Game, driven from four places on the game thread: the pad service (`request`), the field turn
// (`atFieldBoundary`), the frame presenter (`frameSealed`) and the display presenter (`presented`).
// Refusals are logged on channel "bugreport"; a report that cannot start is dropped, and a capture whose
// writer fails is left out of the report: the image, clip and pad writers log why, a machine state that
// cannot be saved becomes a fact with its reason, and a card or owner journal that cannot be written is
// left out without a word. Nothing here ends the process or stops the game.
#include "bug_report/report.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

class Core;

namespace psx::present {
struct PresentNote;
}

namespace psx::debug {

class BugReportSession {
public:
    static constexpr const char* kScreenshotFile = "screen.png";
    // The fact "Device render" names this many fields; the shot is forced at the fourth boundary.
    static constexpr std::int32_t kReferenceWaitFields = 4;

    enum : std::uint8_t { kIdle = 0, kRequested = 1, kCapturing = 2 };

    // Idle to requested; ignored while a report is under way.
    void request();
    // At every field start, after the debug pause and before the watchdog counts again.
    void atFieldBoundary(Core& core);
    // The frame presenter sealed record `sequence`: while capturing, the first one's picture is kept.
    void frameSealed(Core& core, std::uint64_t sequence);
    // A scheduled present was shown: the kept record shown whole is shot with the overlay.
    void presented(Core& core, const psx::present::PresentNote& note);

    std::uint8_t phase() const { return phase_; }
    // The form is held over the frozen game.
    bool holdingForm() const { return holding_; }

private:
    // The root, and whether it lies in the title's per-user directory (which is kept private).
    struct Root {
        std::filesystem::path path;
        bool perUser = false;
    };
    std::optional<Root> reportRoot(Core& core) const;
    void openDraft(Core& core);
    void shootScreen(Core& core);
    void report(Core& core);
    void attachCaptures(Core& core);
    bool holdForm(Core& core);
    void attachOrWarn(const char* name, bug_report::AttachmentRole role, const char* label);

    std::uint8_t phase_ = kIdle;
    std::int32_t fieldsWaited_ = 0;
    bool pruned_ = false;
    std::optional<bug_report::Draft> draft_;
    std::int32_t pictureWidth_ = 0;
    std::int32_t pictureHeight_ = 0;
    std::vector<std::uint8_t> picture_; // RGB, rows top to bottom
    bool havePicture_ = false;
    std::uint64_t sealedSequence_ = 0;
    bool screenShot_ = false;
    bool referenceShown_ = false;
    bool holding_ = false;
};

} // namespace psx::debug
