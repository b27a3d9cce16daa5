#include "worker/install_run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "state/programs_dir.hpp"
#include "worker/download.hpp"
#include "worker/os_error.hpp"
#include "worker/state_file.hpp"

namespace installer {

namespace {

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the folder and its missing parents (0777 narrowed by the umask). A folder that is
// already there counts as success; anything else standing at the path does not (EEXIST).
std::optional<std::string> create_folder(const std::string& path) {
    if (path.empty()) {
        return os_error_text(ENOENT);
    }
    std::size_t end = path.find_first_not_of('/');
    for (;;) {
        end = path.find('/', end);
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0777) != 0) {
            const int error = errno;
            if (error != EEXIST || !is_directory(prefix)) {
                return os_error_text(error);
            }
        }
        if (end == std::string::npos) {
            return std::nullopt;
        }
        end = path.find_first_not_of('/', end);
        if (end == std::string::npos) {
            return std::nullopt;  // only slashes left: the folder is done
        }
    }
}

// The up-to-date test: something stands at the path, the server named a value, and it is the
// one remembered for exactly this name, byte for byte.
bool is_up_to_date(const std::string& path, const std::optional<std::string>& current,
                   const RememberedValues& remembered, const std::string& name) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !current) {
        return false;
    }
    const auto entry = remembered.find(name);
    return entry != remembered.end() && entry->second == *current;
}

}  // namespace

void run(GuardedShared& shared, const Repaint& repaint, const ServerConfig& server) {
    auto folder = programs_dir();
    if (!folder) {
        fail(shared, repaint, folder.error());
        return;
    }
    if (auto error = create_folder(*folder)) {
        fail(shared, repaint, std::move(*error));
        return;
    }
    remove_stale_partials(*folder);

    auto names = fetch_program_list(server);
    if (!names) {
        fail(shared, repaint, names.error());
        return;
    }
    publish(shared, repaint, *names);

    RememberedValues remembered = load_state(*folder);
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        ProgramJob job{i,       name,        program_url(server, name), join_path(*folder, name),
                       *folder, std::nullopt};
        job.current_value = fetch_last_modified(server, job.url);
        if (is_up_to_date(job.path, job.current_value, remembered, name)) {
            set_status(shared, repaint, i, status::UpToDate{});
        } else {
            download(shared, repaint, server, job, remembered);
        }
    }
    finish(shared, repaint);
}

}  // namespace installer
