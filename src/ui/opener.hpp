#pragma once

#include <cstddef>
#include <string>

namespace installer {

// Starts the desktop's opener, `xdg-open`, found through PATH, with `folder` as its only argument
// (its bytes unchanged, no shell in between). Does not wait for it. Returns false when it could
// not be started; callers show nothing for that.
bool start_opener(const std::string& folder);

// Collects the openers started by this process that have ended, so that no zombies pile up.
// Only children that `start_opener` started are waited for. Window thread only.
void reap_openers();

// Openers started and not yet collected.
std::size_t unreaped_openers();

}  // namespace installer
