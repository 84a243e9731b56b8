#pragma once
// The title's debug menu in the overlay: the markup of the menu's debug pane (a row to pick each parameter's
// value, a row to run each verb marked for the menu, the title's readout placeholders and a warp picker) and
// of its About section, the bindings of those rows, and the values the player picked. A verb runs by
// composing the very command line the debug console would take and handing it to the title's debug menu; the
// reply is logged and passed to the status callback. The menu document owns one, builds it at its
// construction and routes to it every row whose action, else adjust, reference starts with "debug:". The
// picked values live as long as the menu document and are never saved. Main thread only.
#include "ui/menu_rows.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Game;

namespace psx::game {
class TitleDebugMenu;
struct WarpPlace;
} // namespace psx::game

namespace psx::ui {

// What the Debug pane's About section names as the build.
inline constexpr std::string_view kBuildId = "zentrix 0.1 (development)";

class TitleDebugRows {
public:
    struct Selection {
        std::int64_t value = 0;
        bool set = false;
    };

    // Without a Game the rows generate nothing and bind nothing.
    TitleDebugRows(Game* game, std::function<void(const std::string&)> status);

    psx::game::TitleDebugMenu* menu() const;
    // The id of the placeholder of the title's readout of that index.
    static std::string readoutId(std::size_t index);

    std::string debugMarkup() const;
    std::string aboutMarkup() const;
    // The binding of a row reference ("debug:warp", "debug:warp:L", "debug:V", "debug:V:P"); empty when
    // the reference names nothing.
    std::unique_ptr<RowBinding> bind(std::string_view spec);

    std::string valueText(std::size_t verb, std::size_t param) const;
    std::string warpText(std::size_t level) const;
    void step(std::size_t verb, std::size_t param, int direction);
    void warpStep(std::size_t level, int direction);
    void warpGo();
    // The verb's command line with the picked values, up to the first parameter left out.
    std::string line(std::size_t verb) const;
    bool available(std::size_t verb) const;
    // The places offered at a level: the top of the tree, then the children of the place picked at each
    // level above; empty as soon as a pick above is out of range.
    std::span<const psx::game::WarpPlace> warpChoices(std::size_t level) const;
    bool warpAvailable() const;
    void send(const std::string& line);
    void run(std::size_t verb) { send(line(verb)); }

    const std::vector<std::array<Selection, 4>>& selections() const { return selections_; }
    const std::vector<std::uint64_t>& warpSelections() const { return warp_; }

private:
    struct Range {
        std::int64_t lo = 0;
        std::int64_t hi = -1;
        bool empty() const { return hi < lo; }
    };
    Range range(std::size_t verb, std::size_t param) const;
    std::string paramName(std::size_t verb, std::size_t param, std::int64_t value) const;

    Game* game_;
    std::function<void(const std::string&)> status_;
    std::vector<std::array<Selection, 4>> selections_;
    std::vector<std::uint64_t> warp_;
};

class WarpGoBinding : public RowBinding {
public:
    explicit WarpGoBinding(TitleDebugRows& rows) : rows_(rows) {}
    bool text(std::string& out) const override;
    void step(int direction) override;

private:
    TitleDebugRows& rows_;
};

class WarpLevelBinding : public RowBinding {
public:
    WarpLevelBinding(TitleDebugRows& rows, std::size_t level) : rows_(rows), level_(level) {}
    bool text(std::string& out) const override;
    void step(int direction) override;
    bool steps_with_arrows() const override { return true; }

private:
    TitleDebugRows& rows_;
    std::size_t level_;
};

class DebugRunBinding : public RowBinding {
public:
    DebugRunBinding(TitleDebugRows& rows, std::size_t verb) : rows_(rows), verb_(verb) {}
    bool text(std::string& out) const override;
    void step(int direction) override;

private:
    TitleDebugRows& rows_;
    std::size_t verb_;
};

class DebugParamBinding : public RowBinding {
public:
    DebugParamBinding(TitleDebugRows& rows, std::size_t verb, std::size_t param)
        : rows_(rows), verb_(verb), param_(param) {}
    bool text(std::string& out) const override;
    void step(int direction) override;
    bool steps_with_arrows() const override { return true; }

private:
    TitleDebugRows& rows_;
    std::size_t verb_;
    std::size_t param_;
};

} // namespace psx::ui
