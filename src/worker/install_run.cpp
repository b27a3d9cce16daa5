#include "worker/install_run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "state/programs_dir.hpp"
#include "state/text.hpp"
#include "worker/download.hpp"
#include "worker/file_io.hpp"
#include "worker/os_error.hpp"
#include "worker/state_file.hpp"

namespace installer {

namespace {

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder that holds `path`, or empty for a path without one ("/", "name").
std::string parent_folder(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") {
        return {};
    }
    path.resize(slash);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path.empty() ? "/" : path;
}

// Creates the folder and its missing parents (0777 narrowed by the umask), as `mkdir -p` does:
// the folder itself first, its parents only when it has none. A folder that is already there
// counts as success; a file at the path fails with EEXIST, a file in place of a parent with
// ENOTDIR.
std::optional<std::string> create_folder(const std::string& path) {
    if (path.empty()) {
        return os_error_text(ENOENT);
    }
    if (::mkdir(path.c_str(), 0777) == 0) {
        return std::nullopt;
    }
    int error = errno;
    if (error == ENOENT) {
        const std::string parent = parent_folder(path);
        if (parent.empty()) {
            return os_error_text(error);
        }
        if (auto failure = create_folder(parent)) {
            return failure;
        }
        if (::mkdir(path.c_str(), 0777) == 0) {
            return std::nullopt;
        }
        error = errno;
    }
    if (is_directory(path)) {
        return std::nullopt;
    }
    return os_error_text(error);
}

// The up-to-date test: something stands at the path, the server named a value, and it is the
// one remembered for exactly this name, byte for byte.
bool is_up_to_date(const std::string& path, const std::optional<std::string>& current,
                   const RememberedValues& remembered, const std::string& name) {
    struct stat info {};
    if (path_refused(path) || ::stat(path.c_str(), &info) != 0 || !current) {
        return false;
    }
    const auto entry = remembered.find(name);
    return entry != remembered.end() && entry->second == *current;
}

// One program: up to date, or downloaded.
void install_one(GuardedShared& shared, const Repaint& repaint, const ServerConfig& server,
                 const std::string& folder, std::size_t i, const std::string& name,
                 RememberedValues& remembered, const std::optional<SignedSums>& sums) {
    auto url = program_url(server, name);
    if (!url) {
        set_status(shared, repaint, i,
                   status::Failed{printable_text(server.base_url + name) +
                                  ": Bad URL: the name leads out of the program folder"});
        return;
    }
    ProgramJob job{i, name, std::move(*url), join_path(folder, name), folder, std::nullopt};
    auto head = fetch_program_head(server, job.url);
    job.current_value = std::move(head.last_modified);
    job.current_length = head.length;
    if (is_up_to_date(job.path, job.current_value, remembered, name)) {
        set_status(shared, repaint, i, status::UpToDate{});
    } else if (sums && !sums->contains(name)) {
        set_status(shared, repaint, i, status::Failed{std::string(kNotInSumsText)});
    } else {
        if (sums) {
            job.expected_sum = sums->at(name);
        }
        download(shared, repaint, server, job, remembered);
    }
}

// What an escaped exception says, in the words the window uses for every other failure.
std::string exception_text(const std::exception_ptr& caught) {
    try {
        std::rethrow_exception(caught);
    } catch (const std::bad_alloc&) {
        return os_error_text(ENOMEM);
    } catch (const std::system_error& error) {
        return error.code().category() == std::generic_category() ||
                       error.code().category() == std::system_category()
                   ? os_error_text(error.code().value())
                   : lossy_utf8(error.what());
    } catch (const std::exception& error) {
        return lossy_utf8(error.what());
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

void run(GuardedShared& shared, const Repaint& repaint, const ServerConfig& server) {
    // The worker's thread has no one above it to catch: an exception would end the process and
    // take the window with it. One that escapes a step fails that step, and the run goes on.
    try {
        std::string folder;
        Fd run_lock;  // keeps other installers' clean-up off this run's partial files
        std::vector<std::string> names;
        std::optional<SignedSums> sums;  // only in a build with a signing key
        try {
            auto home_folder = programs_dir();
            if (!home_folder) {
                fail(shared, repaint, home_folder.error());
                return;
            }
            folder = std::move(*home_folder);
            if (auto error = create_folder(folder)) {
                fail(shared, repaint, std::move(*error));
                return;
            }
            run_lock = lock_folder_and_clean(folder);
            auto list = fetch_program_list(server);
            if (!list) {
                fail(shared, repaint, list.error());
                return;
            }
            names = std::move(*list);
            if (server.signing_keys) {
                auto signed_sums =
                    fetch_signed_sums(server.base_url, server.roots, *server.signing_keys);
                if (!signed_sums) {
                    fail(shared, repaint, signed_sums.error());
                    return;
                }
                sums = std::move(*signed_sums);
            }
        } catch (...) {
            fail(shared, repaint, exception_text(std::current_exception()));
            return;
        }
        publish(shared, repaint, names);

        RememberedValues remembered;
        try {
            remembered = load_state(folder);
        } catch (...) {
            remembered.clear();  // as unusable as an unreadable file
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            try {
                install_one(shared, repaint, server, folder, i, names[i], remembered, sums);
            } catch (...) {
                set_status(shared, repaint, i,
                           status::Failed{exception_text(std::current_exception())});
            }
        }
        finish(shared, repaint);
    } catch (...) {
        // Even a report of the failure failed: there is nothing left that could show it.
    }
}

}  // namespace installer
