#include "ui/view.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "state/programs_dir.hpp"
#include "state/text.hpp"
#include "ui/opener.hpp"
#include "ui/texts.hpp"

namespace installer {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string concat(std::string_view a, std::string_view b) {
    std::string text;
    text.reserve(a.size() + b.size());
    text.append(a).append(b);
    return text;
}

// Phase Done, below the rows. Without a home directory there is no folder to name or open.
void draw_done(Area& area) {
    const auto folder = programs_dir();
    if (!folder) {
        return;
    }
    const std::string done = concat(texts::kDonePrefix, lossy_utf8(*folder));
    area.label(done);
    area.announce(done);
    if (area.button(texts::kOpenFolder)) {
        start_opener(*folder);  // a missing opener changes nothing on screen
    }
}

// A program whose status is final: the run does not come back to it.
bool settled(const Item& item) {
    return std::holds_alternative<status::UpToDate>(item.status) ||
           std::holds_alternative<status::Installed>(item.status) ||
           std::holds_alternative<status::Failed>(item.status);
}

}  // namespace

void draw_frame(GuardedShared& shared, Area& area) {
    reap_openers();
    // The worker waits while the frame is drawn, so the frame shows one consistent record.
    shared.with_lock([&area](const Shared& record) {
        area.heading(texts::kTitle);
        area.separator();
        std::visit(
            Overloaded{
                [&](const phase::Loading&) {
                    area.label(texts::kLoading);
                    area.spinner();
                },
                [&](const phase::Failed& failed) {
                    area.coloured_label(kErrorRed,
                                        concat(texts::kPhaseFailedPrefix, failed.message));
                },
                [&]<class P>(const P&) {
                    area.row_names(record.items.size(), [&record](std::size_t i) {
                        return std::string_view(record.items[i].name);
                    });
                    // Only the rows in view cost anything: the worker waits for each frame.
                    area.rows(
                        record.items.size(),
                        [&record](Area& rows, std::size_t i) { draw_row(rows, record.items[i]); },
                        [&record](std::size_t i) { return settled(record.items[i]); });
                    area.separator();
                    if constexpr (std::is_same_v<P, phase::Done>) {
                        draw_done(area);
                    }
                },
            },
            record.phase);
    });
}

void draw_row(Area& area, const Item& item) {
    area.horizontal([&item](Area& row) {
        row.label(item.name);
        std::visit(Overloaded{
                       [&](const status::Waiting&) { row.label(texts::kWaiting); },
                       [&](const status::UpToDate&) { row.label(texts::kUpToDate); },
                       [&](const status::Downloading& download) {
                           const Progress progress = progress_of(download);
                           row.progress_bar(progress.fraction, progress.text);
                       },
                       [&](const status::Installed&) { row.label(texts::kInstalled); },
                       [&](const status::Failed& failed) {
                           const std::string text =
                               concat(texts::kItemFailedPrefix, failed.message);
                           row.coloured_label(kErrorRed, text);
                           row.announce(item.name + " " + text);
                       },
                   },
                   item.status);
    });
}

Progress progress_of(const status::Downloading& download) {
    float fraction = 0.0F;
    if (download.total != 0) {
        fraction = static_cast<float>(download.done) / static_cast<float>(download.total);
    }
    fraction = std::clamp(fraction, 0.0F, 1.0F);
    // Single precision throughout, then the fractional part dropped: 0.999 shows as 99%.
    const auto percent = static_cast<unsigned>(fraction * 100.0F);
    return {fraction, std::to_string(percent) + "%"};
}

}  // namespace installer
