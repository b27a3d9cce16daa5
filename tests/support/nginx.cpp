/*
 * Runs a real nginx for a test, with its configuration, logs and pid file in a temporary folder.
 * The constructor writes the main configuration, gets the site block from the server guide or from
 * the caller, and calls start(), which checks the configuration, spawns the process and waits
 * until it accepts connections. Requests are read back from the access log, so the log format in
 * main_config() and the parsing in requests() have to agree field by field. pid_ ties the rest
 * together: it is positive while there is a child to stop and collect, and it also names the
 * process group that is signalled and measured.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/ports.hpp"
#include "support/test_pki.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNginx = "/usr/sbin/nginx";  // where Debian's package puts it

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A file that does not exist yet reads as empty, which lets the polling loops below look for the
// pid file and the log before nginx has created them.
std::string read_or_empty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Debian's nginx.conf in everything that touches the installer's requests (sendfile, MIME
// types, gzip on for text/html, the default keep-alive), with every path in `prefix`.
std::string main_config(const std::string& prefix) {
    // With the daemon mode off the master stays the process that was spawned, so pid_ can be
    // waited for and signalled.
    std::string config = "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    config += "pid " + prefix + "/nginx.pid;\n";
    config += "error_log " + prefix + "/error.log info;\n";
    // Workers would switch to nobody, who cannot read the test's private folders.
    if (::geteuid() == 0) {
        config += "user root;\n";
    }
    config += "events {\n    worker_connections 768;\n}\n";
    config += "http {\n";
    config += "    sendfile on;\n    tcp_nopush on;\n    types_hash_max_size 2048;\n";
    config += "    include /etc/nginx/mime.types;\n    default_type application/octet-stream;\n";
    config += "    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;\n";
    config += "    ssl_prefer_server_ciphers on;\n";
    config += "    gzip on;\n";
    // These seven fields are read in this order by requests(). nginx logs a "-" for a header that
    // was not sent, so the later fields keep their places.
    config +=
        "    log_format requests '$request_method $request_uri $status $body_bytes_sent "
        "$sent_http_content_encoding $connection $connection_requests';\n";
    config += "    access_log " + prefix + "/access.log requests;\n";
    // These folders would otherwise lie at paths built into nginx. It creates the last level
    // itself, but the "temp" folder above has to exist.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        config += std::string("    ") + kind + "_temp_path " + prefix + "/temp/" + kind + ";\n";
    }
    // The site stands in a file of its own, so a new attempt on another port rewrites just that
    // part.
    config += "    include " + prefix + "/site.conf;\n";
    config += "}\n";
    return config;
}

// The result points into `strings`, which must stay alive and unchanged until the spawn is done.
// The null pointer at the end marks the end of the list for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Starts nginx in a process group of its own, so that a stuck shutdown can take the workers
// along; setpriv makes the kernel send SIGTERM should this process die without stopping it.
pid_t spawn_nginx(const std::string& prefix, std::string& error) {
    std::vector<std::string> argv = {
        "setpriv", "--pdeathsig", "TERM", "--", kNginx, "-p", prefix, "-c", prefix + "/nginx.conf"};
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    const std::string output = prefix + "/stderr.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the messages of earlier attempts, since every start uses the same file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in the order they were added, so descriptor 1 is already the log when 2
    // becomes a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    // Signals that the test process ignores would stay ignored across the exec, and its blocked
    // ones would stay blocked; both are reset for the child.
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Group 0 means a new group whose number is the child's own pid. stop() relies on this when it
    // signals -pid_, and cpu_seconds() when it compares groups.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno. setpriv replaces itself with
    // nginx, so the pid stays valid for the master.
    const int result =
        ::posix_spawnp(&pid, "setpriv", &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        error = std::string("cannot start nginx: ") + std::strerror(result);
        return -1;
    }
    return pid;
}

}  // namespace

Result<std::string> documented_site(const std::string& markdown, std::uint16_t port,
                                    const std::string& root, const std::string& cert_file,
                                    const std::string& key_file) {
    const std::string opening = "```nginx\n";
    if (count_of(markdown, opening) != 1) {
        return Failure{"the document must hold exactly one nginx block"};
    }
    const std::size_t start = markdown.find(opening) + opening.size();
    const std::size_t end = markdown.find("\n```", start);
    if (end == std::string::npos) {
        return Failure{"the nginx block of the document is not closed"};
    }
    // The extra character is the line feed before the closing fence, so the block's last line
    // stays complete.
    std::string site = markdown.substr(start, end - start + 1);

    const std::vector<std::pair<std::string, std::string>> replacements = {
        {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;"},
        // IPv6 loopback is not there in every container.
        {"listen [::]:443 ssl;", "# listen [::]:443 ssl;"},
        {"/etc/letsencrypt/live/programme.bastelbox.example/fullchain.pem", cert_file},
        {"/etc/letsencrypt/live/programme.bastelbox.example/privkey.pem", key_file},
        {"root /srv/programme;", "root " + root + ";"},
    };
    for (const auto& [from, to] : replacements) {
        // Demanding exactly one match turns a changed guide into an error instead of a server with
        // the wrong port or paths. The count is taken after the earlier replacements, so an
        // inserted path must not contain a later pattern.
        if (count_of(site, from) != 1) {
            return Failure{"the nginx block of the document must hold \"" + from +
                           "\" exactly once"};
        }
        site.replace(site.find(from), from.size(), to);
    }
    return site;
}

Nginx::Nginx(Options options) {
    std::string markdown;
    try {
        // The guide is read even when the caller supplies its own site, so it has to be there in
        // both cases.
        markdown = read_file(TEST_SOURCE_DIR "/../docs/server.md");
    } catch (const std::exception& e) {
        error_ = e.what();
        return;
    }
    const HttpsServer::Options pki = test_pki_options();
    const std::string cert_file = options.cert_file.empty() ? pki.cert_file : options.cert_file;
    const std::string key_file = options.key_file.empty() ? pki.key_file : options.key_file;
    const std::string prefix = prefix_.str();
    std::filesystem::create_directories(prefix + "/temp");
    write_text(prefix + "/nginx.conf", main_config(prefix));

    // A chosen free port may be taken in the meantime; a fixed one is the caller's to keep free.
    const int attempts = options.port == 0 ? 5 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        port_ = options.port != 0 ? options.port : free_port();
        auto site = options.site
                        ? Result<std::string>(options.site(port_))
                        : documented_site(markdown, port_, options.root, cert_file, key_file);
        // A site that cannot be built would fail on any port, so there is no further attempt.
        if (!site) {
            error_ = site.error();
            return;
        }
        write_text(prefix + "/site.conf", *site);
        // When every attempt fails, error_ keeps the reason of the last one.
        if (start()) {
            return;
        }
    }
}

Nginx::~Nginx() {
    stop();
}

bool Nginx::start() {
    const std::string prefix = prefix_.str();
    error_.clear();
    // First the check that the guide has publishers run before each reload.
    auto checked = run_tool({kNginx, "-t", "-p", prefix, "-c", prefix + "/nginx.conf"},
                            {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    if (!checked) {
        error_ = "nginx -t: " + checked.error();
        return false;
    }
    pid_ = spawn_nginx(prefix, error_);
    if (pid_ < 0) {
        return false;
    }
    const auto deadline = Clock::now() + 20s;
    // A pid file from an earlier run may still lie in the folder, so its content is compared with
    // pid_ rather than its mere presence taken as a sign.
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has collected the child, and its number may be given to another process.
            // Resetting pid_ keeps stop() from signalling that one.
            pid_ = -1;
            error_ = "nginx ended at its start: " + read_or_empty(prefix + "/stderr.log") +
                     read_or_empty(prefix + "/error.log");
            return false;
        }
        // nginx writes its pid file once its sockets are bound, so the port is its own; the
        // connection shows that it accepts.
        if (read_or_empty(prefix + "/nginx.pid") == std::to_string(pid_) + "\n" &&
            accepts_connections(port_)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The child is still running here; it has to be collected before another attempt overwrites
    // pid_.
    stop();
    error_ = "nginx did not listen on port " + std::to_string(port_) + " in time";
    return false;
}

void Nginx::stop() {
    // Makes a second call harmless, as when the destructor runs after an explicit stop or a failed
    // start.
    if (pid_ <= 0) {
        return;
    }
    // SIGTERM: the master stops its workers and waits for them.
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    // A result of 0 means that the child is still running. Anything else, an error included, ends
    // the wait.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);  // the master is not reaped yet, so the group is still ours
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

std::string Nginx::base_url() const {
    return "https://localhost:" + std::to_string(port_) + "/";
}

std::vector<LoggedRequest> Nginx::requests() const {
    const std::string log = read_or_empty(prefix_.str() + "/access.log");
    // Skips what forget_requests() has marked as seen. The size check is needed because substr
    // throws when the offset lies beyond the end.
    std::istringstream lines(log.size() > log_offset_ ? log.substr(log_offset_) : std::string());
    std::vector<LoggedRequest> result;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        LoggedRequest request;
        // Extraction splits at whitespace and stops at the first field that does not parse,
        // leaving the later ones unread.
        fields >> request.method >> request.target >> request.status >> request.body_bytes >>
            request.content_encoding >> request.connection >> request.request_number;
        result.push_back(std::move(request));
    }
    return result;
}

// nginx logs a request after it has handled it, so a client can have its answer before the line is
// there. On a timeout the result is shorter than `count`, and it may also be longer, so the caller
// has to check the size.
std::vector<LoggedRequest> Nginx::wait_for_requests(std::size_t count,
                                                    std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    auto logged = requests();
    while (logged.size() < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        logged = requests();
    }
    return logged;
}

// nginx keeps the log open, so the file is left alone and its present size becomes the new
// starting point; a missing log means 0. A request that is logged after this call counts as new,
// even if it was made before.
void Nginx::forget_requests() {
    std::error_code error;
    const auto size = std::filesystem::file_size(prefix_.str() + "/access.log", error);
    log_offset_ = error ? 0 : size;
}

std::string Nginx::error_log() const {
    return read_or_empty(prefix_.str() + "/error.log");
}

double Nginx::cpu_seconds() const {
    // nginx runs in a process group of its own (spawn_nginx): every process of the group counts.
    std::uint64_t ticks = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string stat = read_or_empty(entry.path().string() + "/stat");
        // The command name, in parentheses, may hold spaces; the fields after it do not.
        const auto after_name = stat.rfind(')');
        // /proc also holds entries that are no processes, and processes may end during the walk;
        // both read as empty here and are passed over.
        if (after_name == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(after_name + 1));
        std::string state;
        long long parent = 0;
        long long group = 0;
        fields >> state >> parent >> group;
        if (group != pid_ || pid_ <= 0) {
            continue;
        }
        std::string skip;
        // State, parent and group were fields 3 to 5. Skipping the eight fields 6 to 13 leaves
        // user and system time, fields 14 and 15, to be read next.
        for (int field = 6; field < 14; ++field) {  // session .. cmajflt
            fields >> skip;
        }
        std::uint64_t user = 0;
        std::uint64_t system = 0;
        fields >> user >> system;
        ticks += user + system;
    }
    // With 100 ticks a second, 250 ticks make 2.5 seconds. Processes that have already ended and
    // been collected are not in the sum, and a stopped server gives 0.
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reduces each request to one string such as "GET /a 200", in log order, so that a test can
// compare whole sequences.
std::vector<std::string> exchanges(const std::vector<LoggedRequest>& logged) {
    std::vector<std::string> result;
    for (const auto& request : logged) {
        result.push_back(request.method + " " + request.target + " " +
                         std::to_string(request.status));
    }
    return result;
}

}  // namespace installer::testing
