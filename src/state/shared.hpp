#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "state/repaint.hpp"

namespace installer {

namespace status {
struct Waiting {
    bool operator==(const Waiting&) const = default;
};
struct UpToDate {
    bool operator==(const UpToDate&) const = default;
};
struct Downloading {
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0 when the server gave no usable size
    bool operator==(const Downloading&) const = default;
};
struct Installed {
    bool operator==(const Installed&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace status

// What has become of one program in this run.
using Status = std::variant<status::Waiting, status::UpToDate, status::Downloading,
                            status::Installed, status::Failed>;

namespace phase {
struct Loading {
    bool operator==(const Loading&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
struct Installing {
    bool operator==(const Installing&) const = default;
};
struct Done {
    bool operator==(const Done&) const = default;
};
}  // namespace phase

// Where the whole run stands.
using Phase = std::variant<phase::Loading, phase::Failed, phase::Installing, phase::Done>;

struct Item {
    std::string name;
    Status status;
    bool operator==(const Item&) const = default;
};

// The record that the worker writes and the window reads.
struct Shared {
    std::vector<Item> items;
    Phase phase = phase::Loading{};
};

// `Shared` behind its one mutex. Writers lock for one change and leave; the window locks for a
// whole frame.
class GuardedShared {
public:
    template <class F>
    decltype(auto) with_lock(F&& f) {
        std::lock_guard lock(mutex_);
        return f(record_);
    }

private:
    std::mutex mutex_;
    Shared record_;
};

using SharedHandle = std::shared_ptr<GuardedShared>;

// The four writes. Each locks, makes its one change, unlocks, then requests one repaint.
void set_status(GuardedShared& shared, const Repaint& repaint, std::size_t index, Status status);
void fail(GuardedShared& shared, const Repaint& repaint, std::string message);
void publish(GuardedShared& shared, const Repaint& repaint, const std::vector<std::string>& names);
void finish(GuardedShared& shared, const Repaint& repaint);

}  // namespace installer
