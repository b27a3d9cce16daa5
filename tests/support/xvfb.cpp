#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/temp_dir.hpp"

namespace installer::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string read_whole(int fd) {
    std::string text;
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}

int status_code(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Spawns with the given file actions added to the standard-stream redirections.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdout_fd,
            int stderr_fd, const std::vector<std::pair<int, int>>& extra_dups, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    for (const auto& [from, to] : extra_dups) {
        posix_spawn_file_actions_adddup2(&actions, from, to);
    }
    // Children start with default signal handling, whatever the test process ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(result);
        return -1;
    }
    return pid;
}

}  // namespace

std::vector<std::string> environment(
    std::initializer_list<std::pair<std::string, std::string>> variables) {
    std::vector<std::string> env;
    for (const auto& [name, value] : variables) {
        env.push_back(name + "=" + value);
    }
    return env;
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
    stdout_fd_ = ::memfd_create("child-stdout", MFD_CLOEXEC);
    stderr_fd_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
    if (stdout_fd_ < 0 || stderr_fd_ < 0) {
        error_ = std::string("memfd_create: ") + std::strerror(errno);
        return;
    }
    pid_ = spawn(std::move(argv), std::move(env), stdout_fd_, stderr_fd_, {}, error_);
}

Child::~Child() {
    release();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      error_(std::move(other.error_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
        error_ = std::move(other.error_);
    }
    return *this;
}

void Child::release() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    for (int* fd : {&stdout_fd_, &stderr_fd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || status_) {
        return status_;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            status_ = status_code(status);
            return status_;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool Child::running() {
    return pid_ > 0 && !wait(0ms);
}

void Child::kill(int signal) {
    if (running()) {
        ::kill(pid_, signal);
    }
}

std::string Child::stdout_text() const {
    return read_whole(stdout_fd_);
}
std::string Child::stderr_text() const {
    return read_whole(stderr_fd_);
}

Result<std::string> run_tool(std::vector<std::string> argv, std::vector<std::string> env,
                             std::chrono::milliseconds timeout) {
    const std::string name = argv.empty() ? std::string() : argv[0];
    Child tool(std::move(argv), std::move(env));
    if (!tool.started()) {
        return Failure{tool.error()};
    }
    const auto status = tool.wait(timeout);
    if (!status) {
        return Failure{name + " did not finish in time"};
    }
    if (*status != 0) {
        return Failure{name + " ended with status " + std::to_string(*status) + ": " +
                       tool.stderr_text()};
    }
    return tool.stdout_text();
}

Xvfb::Xvfb(std::vector<std::string> extra_arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // Xvfb writes the display number it chose to this descriptor once it accepts clients.
    constexpr int kDisplayFd = 9;
    // setpriv ends the server with the test's thread, also when the test itself is killed (a
    // CTest time-out) and no destructor runs.
    std::vector<std::string> argv = {"setpriv",
                                     "--pdeathsig",
                                     "KILL",
                                     "--",
                                     "Xvfb",
                                     "-displayfd",
                                     std::to_string(kDisplayFd),
                                     "-screen",
                                     "0",
                                     "1024x768x24",
                                     "-nolisten",
                                     "tcp",
                                     "-noreset"};
    argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int write_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 20);  // never 9 itself
    ::close(ends[1]);

    std::string spawn_error;
    const pid_t pid = spawn(argv, environment({{"PATH", "/usr/bin:/bin"}}), null_fd, null_fd,
                            {{write_end, kDisplayFd}}, spawn_error);
    ::close(null_fd);
    ::close(write_end);
    if (pid < 0) {
        ::close(ends[0]);
        error_ = spawn_error;
        return;
    }
    pid_ = pid;

    std::string number;
    const auto deadline = Clock::now() + 20s;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd wait_for{ends[0], POLLIN, 0};
        if (::poll(&wait_for, 1, 100) <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;  // Xvfb ended without naming a display
        }
        number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not start";
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void Xvfb::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

}  // namespace installer::testing

namespace installer::testing {

namespace {

std::vector<std::string> tool_environment(const std::string& display) {
    return environment({{"DISPLAY", display}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
}

// The small libX11 program of the window tests; headless builds have none.
Result<std::string> x_helper(const std::string& display, std::vector<std::string> arguments) {
#ifdef INSTALLER_X_HELPER
    arguments.insert(arguments.begin(), INSTALLER_X_HELPER);
    return run_tool(std::move(arguments), tool_environment(display));
#else
    (void)display;
    (void)arguments;
    return Failure{"this build has no X helper"};
#endif
}

}  // namespace

WindowManager::WindowManager(std::vector<std::string> env) {
    std::string display;
    for (const std::string& entry : env) {
        if (entry.starts_with("DISPLAY=")) {
            display = entry.substr(8);
        }
    }
    openbox_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, env);
    if (!openbox_->started()) {
        error_ = "openbox: " + openbox_->error();
        return;
    }
    // Managing once it has named itself on the root window, as EWMH has window managers do.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto named = run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                              environment({{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}}));
        if (named && named->find("window id") != std::string::npos) {
            return;
        }
        if (!openbox_->running()) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    error_ = "openbox did not start: " + openbox_->stderr_text();
}

Result<std::string> xdotool(const std::string& display, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    return run_tool(std::move(arguments), tool_environment(display));
}

std::optional<unsigned long> find_window(const std::string& display, const std::string& title,
                                         std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
        // xdotool matches a regular expression; the title is plain text.
        std::string pattern = "^";
        for (char c : title) {
            if (std::strchr(".^$*+?()[]{}|\\", c) != nullptr) {
                pattern += '\\';
            }
            pattern += c;
        }
        pattern += "$";
        auto found = xdotool(display, {"search", "--onlyvisible", "--name", pattern});
        if (found && !found->empty()) {
            return std::stoul(*found);
        }
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
}

Result<bool> close_window(const std::string& display, unsigned long window) {
    auto done = x_helper(display, {"close", std::to_string(window)});
    if (!done) {
        return Failure{done.error()};
    }
    return true;
}

Result<long> count_pixels(const std::string& display, unsigned long window, int red, int green,
                          int blue) {
    auto counted = x_helper(display, {"count", std::to_string(window), std::to_string(red),
                                      std::to_string(green), std::to_string(blue)});
    if (!counted) {
        return Failure{counted.error()};
    }
    return std::stol(*counted);
}

Result<std::optional<std::pair<int, int>>> colour_span(const std::string& display,
                                                       unsigned long window, int red, int green,
                                                       int blue) {
    auto span = x_helper(display, {"span", std::to_string(window), std::to_string(red),
                                   std::to_string(green), std::to_string(blue)});
    if (!span) {
        return Failure{span.error()};
    }
    int first = 0;
    int last = 0;
    if (std::sscanf(span->c_str(), "%d %d", &first, &last) != 2) {
        return std::optional<std::pair<int, int>>{};
    }
    return std::optional<std::pair<int, int>>{std::pair{first, last}};
}

Result<std::string> window_checksum(const std::string& display, unsigned long window) {
    return x_helper(display, {"checksum", std::to_string(window)});
}

Result<bool> set_screen_dpi(const std::string& display, int dpi) {
    auto done = x_helper(display, {"dpi", std::to_string(dpi)});
    if (!done) {
        return Failure{done.error()};
    }
    return true;
}

Result<bool> screenshot(const std::string& display, const std::string& png_path) {
    TempDir scratch;
    const std::string xwd_path = scratch.str() + "/screen.xwd";
    auto taken = run_tool({"xwd", "-root", "-silent", "-out", xwd_path}, tool_environment(display));
    if (!taken) {
        return Failure{taken.error()};
    }
    auto converted =
        run_tool({"convert", "xwd:" + xwd_path, "png:" + png_path}, tool_environment(display));
    if (!converted) {
        return Failure{converted.error()};
    }
    return true;
}

}  // namespace installer::testing
