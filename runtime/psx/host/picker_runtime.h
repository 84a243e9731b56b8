#pragma once
// The title runtime of the title selector's own Game. It binds no title and boots no guest program; it gives
// the debug console three verbs, in a section "Title Selection": "picker" lists the titles, "pick" starts one
// and "select" moves the selection; the overlay menu shows "pick" alone as a row. "pick" and "select" only
// leave requests here; the running selector takes them at its next frame. One lives across the selector runs
// of a process; each new selector binds it to its panels and clears the requests. Main thread only.
#include "psx/game/game_runtime.h"
#include "psx/game/title_debug_menu.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace psx::host {

class PickerContent;

class PickerRuntime : public psx::game::GameRuntime {
public:
    class Menu : public psx::game::TitleDebugMenu {
    public:
        ~Menu() override = default;
    };

    PickerRuntime();
    ~PickerRuntime() override = default;
    PickerRuntime(const PickerRuntime&) = delete;
    PickerRuntime& operator=(const PickerRuntime&) = delete;

    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return &menu; }

    // A new selector's panels; every request is dropped.
    void bind(const PickerContent& panels);
    int panelCount() const;
    std::string panelSlug(int i) const;
    std::string listing() const;
    // The verbs' replies.
    std::string pick(std::string_view title);
    std::string select(std::string_view word);

    mutable Menu menu;
    const PickerContent* content = nullptr;
    std::optional<std::string> pendingPick;
    std::optional<std::int32_t> focusRequest;
    std::int32_t pendingSteps = 0;
};

} // namespace psx::host
