#include "state/shared.hpp"

#include <utility>

namespace installer {

// Every write requests its repaint only after unlocking, so a woken window thread never waits
// for the worker to let go of the mutex.

void set_status(GuardedShared& shared, const Repaint& repaint, std::size_t index, Status status) {
    shared.with_lock([&](Shared& record) {
        if (index < record.items.size()) {
            record.items[index].status = std::move(status);
        }
    });
    repaint.request();
}

void fail(GuardedShared& shared, const Repaint& repaint, std::string message) {
    shared.with_lock([&](Shared& record) { record.phase = phase::Failed{std::move(message)}; });
    repaint.request();
}

void publish(GuardedShared& shared, const Repaint& repaint, const std::vector<std::string>& names) {
    shared.with_lock([&](Shared& record) {
        record.items.clear();
        record.items.reserve(names.size());
        for (const auto& name : names) {
            record.items.push_back(Item{name, status::Waiting{}});
        }
        record.phase = phase::Installing{};
    });
    repaint.request();
}

void finish(GuardedShared& shared, const Repaint& repaint) {
    shared.with_lock([&](Shared& record) { record.phase = phase::Done{}; });
    repaint.request();
}

}  // namespace installer
