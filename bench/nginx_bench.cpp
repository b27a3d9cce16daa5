// nginx_bench [RUNS] [server|signing]: the installer's whole job next to curl doing the same
// requests, against Debian's nginx serving the configuration of docs/server.md on 127.0.0.1. Both
// open a fresh connection with a full TLS handshake for every request, as the installer does.
// Prints the median of RUNS runs (default 3) of every case and the ratios to curl; then nginx's own
// CPU time per installer run with an RSA and with an ECDSA certificate (`server`: only that part).
// The 256 MiB case also runs as a build with a signing key, for what hashing costs (`signing`: only
// that part).
// Figures, not a test.
//
// The installer's job is `install_job`: the worker's run without the window. curl gets a
// config file with one block per request: "Connection: close" so that nginx does not keep the
// connection for the next block, and --no-sessionid so that no TLS session is resumed.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "paced_relay.hpp"
#include "support/nginx.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "worker/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using installer::TempDir;
using installer::testing::Nginx;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kLarge = 256 * kMiB;
constexpr int kSmallCount = 300;
constexpr std::uint64_t kSmall = 4096;

volatile sig_atomic_t interrupted = 0;

struct Usage {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds
    double peak = 0;  // MiB of resident memory at most
};

void check_interrupt() {
    if (interrupted) {
        throw std::runtime_error("interrupted");
    }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

double median(std::vector<double> values) {
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

Usage median(const std::vector<Usage>& runs) {
    const auto middle = [&](auto field) {
        std::vector<double> values;
        for (const auto& u : runs) {
            values.push_back(u.*field);
        }
        return median(std::move(values));
    };
    return {middle(&Usage::wall), middle(&Usage::cpu), middle(&Usage::peak)};
}

struct Finished {
    Usage usage;
    int status = -1;     // the exit status, or -1 when a signal ended it
    std::string output;  // standard output and error together
};

// Runs a command to its end and takes its wall time, CPU time and peak memory from the kernel.
Finished execute(std::vector<std::string> argv, std::vector<std::string> env) {
    const fs::path output =
        fs::temp_directory_path() / ("nginx-bench-" + std::to_string(::getpid()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = pointers(argv);
    auto envp = pointers(env);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto end = std::chrono::steady_clock::now();
    Finished finished;
    {
        std::ifstream in(output);
        finished.output.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove(output);
    check_interrupt();
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    finished.usage = {std::chrono::duration<double>(end - start).count(),
                      seconds(usage.ru_utime) + seconds(usage.ru_stime),
                      static_cast<double>(usage.ru_maxrss) / 1024.0};
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

Usage measure(std::vector<std::string> argv, std::vector<std::string> env) {
    const std::string name = argv[0];
    Finished finished = execute(std::move(argv), std::move(env));
    if (finished.status != 0) {
        throw std::runtime_error(name + " failed: " + finished.output);
    }
    return finished.usage;
}

// Bytes with about half the entropy of random ones, so that gzip halves them as it would a
// typical program.
void write_program(const fs::path& path, std::uint64_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::ofstream out(path, std::ios::binary);
    std::string block(kMiB, '\0');
    for (std::uint64_t written = 0; written < size; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 16) {
            std::uint64_t bits = generator();
            for (std::size_t j = 0; j < 16; ++j, bits >>= 4) {
                block[i + j] = static_cast<char>(0x40 + (bits & 0xF));
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(
                                    std::min<std::uint64_t>(block.size(), size - written)));
    }
}

void gzip_file(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    gzFile out = gzopen(to.c_str(), "wb6");
    std::vector<char> buffer(kMiB);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
        gzwrite(out, buffer.data(), static_cast<unsigned>(in.gcount()));
    }
    gzclose(out);
}

// What docs/server.md says: written next to the served folder, then renamed into place.
void put_manifest(const fs::path& served, const std::vector<std::string>& names) {
    const fs::path staging = served.parent_path() / "manifest.neu";
    std::ofstream out(staging);
    for (const auto& name : names) {
        out << name << "\n";
    }
    out.close();
    fs::rename(staging, served / "manifest");
}

struct Case {
    std::string title;
    std::vector<std::string> names;
    std::string roots;              // PEM file that both clients check the server's chain against
    bool gzip = false;              // curl asks for and decodes compressed bodies
    bool second_run = false;        // the programs are already there and current
    std::string signing_keys = {};  // a build with these keys checks the signed SHA256SUMS
};

struct Result {
    Usage installer;
    Usage curl;
};

class Bench {
public:
    Bench(fs::path served, std::string base_url, fs::path job)
        : served_(std::move(served)), base_url_(std::move(base_url)), job_(std::move(job)) {}

    // Medians over `runs`, installer and curl taking turns. `scratch` receives both downloads.
    Result run(const Case& c, int runs, const fs::path& scratch) {
        put_manifest(served_, c.names);
        std::vector<Usage> installer;
        std::vector<Usage> curl;
        const fs::path home = scratch / "home";
        const fs::path out = scratch / "curl";
        for (int i = 0; i < runs; ++i) {
            fs::remove_all(home);
            fs::remove_all(out);
            fs::create_directories(home);
            fs::create_directories(out);
            if (c.second_run) {
                installer_run(c, home);  // the first run, not measured
            }
            const auto one_installer = [&] { installer.push_back(installer_run(c, home)); };
            const auto one_curl = [&] { curl.push_back(curl_run(c, out)); };
            if (i % 2 == 0) {
                one_installer();
                one_curl();
            } else {
                one_curl();
                one_installer();
            }
        }
        fs::remove_all(home);
        fs::remove_all(out);
        return {median(installer), median(curl)};
    }

    // One run of the installer alone into a fresh home in `scratch`.
    Usage installer_once(const Case& c, const fs::path& scratch) {
        put_manifest(served_, c.names);
        const fs::path home = scratch / "home";
        fs::remove_all(home);
        fs::create_directories(home);
        const Usage usage = installer_run(c, home);
        fs::remove_all(home);
        return usage;
    }

private:
    Usage installer_run(const Case& c, const fs::path& home) {
        std::vector<std::string> argv = {job_.string(), base_url_, c.roots};
        if (!c.signing_keys.empty()) {
            argv.push_back(c.signing_keys);
        }
        return measure(std::move(argv), {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
    }

    Usage curl_run(const Case& c, const fs::path& out) {
        const fs::path config = out.parent_path() / "curl.config";
        std::ofstream lines(config);
        bool first = true;
        const auto block = [&](const std::string& url, const std::string& extra) {
            lines << (first ? "" : "next\n") << "url = \"" << url << "\"\n"
                  << "cacert = \"" << c.roots << "\"\nno-sessionid\nhttp1.1\n"
                  << "header = \"Connection: close\"\nsilent\nshow-error\nfail\n"
                  << (c.gzip ? "compressed\n" : "") << extra;
            first = false;
        };
        block(base_url_ + "manifest", "output = \"" + (out / "manifest").string() + "\"\n");
        for (const auto& name : c.names) {
            block(base_url_ + name, "head\noutput = \"/dev/null\"\n");
            if (!c.second_run) {
                block(base_url_ + name, "output = \"" + (out / name).string() + "\"\n");
            }
        }
        lines.close();
        // -q: no ~/.curlrc.
        return measure({"curl", "-q", "--config", config.string()}, {"PATH=/usr/bin:/bin"});
    }

    fs::path served_;
    std::string base_url_;
    fs::path job_;
};

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

std::string first_line(std::vector<std::string> argv) {
    const std::string output = execute(std::move(argv), {"PATH=/usr/bin:/bin"}).output;
    return output.substr(0, output.find('\n'));
}

void print_header() {
    std::printf("%-34s %8s %8s %6s | %8s %8s %6s | %8s %8s\n", "case", "inst s", "curl s", "ratio",
                "inst cpu", "curl cpu", "ratio", "inst MiB", "curl MiB");
}

void print_row(const std::string& title, const Result& r) {
    std::printf("%-34s %8.3f %8.3f %6.2f | %8.3f %8.3f %6.2f | %8.1f %8.1f\n", title.c_str(),
                r.installer.wall, r.curl.wall, r.installer.wall / r.curl.wall, r.installer.cpu,
                r.curl.cpu, r.installer.cpu / r.curl.cpu, r.installer.peak, r.curl.peak);
    std::fflush(stdout);
}

double per_program_ms(const Usage& u) {
    return u.wall / kSmallCount * 1000;
}

// The goals, as ratios of this run's medians.
void print_goals(const Result& large, const Result& gzip, const Result& one, const Result& first,
                 const Result& second) {
    const auto throughput = [](const Result& r) { return r.curl.wall / r.installer.wall; };
    const auto cpu = [](const Result& r) { return r.installer.cpu / r.curl.cpu; };
    const auto per_program = [](const Result& r) { return r.installer.wall / r.curl.wall; };
    const double mib_s = static_cast<double>(kLarge) / kMiB;
    std::printf(
        "  throughput >= 0.95 x curl: 256 MiB %.3f %s (%.0f vs %.0f MiB/s), "
        "gzip %.3f %s (%.0f vs %.0f MiB/s)\n",
        throughput(large), verdict(throughput(large) >= 0.95), mib_s / large.installer.wall,
        mib_s / large.curl.wall, throughput(gzip), verdict(throughput(gzip) >= 0.95),
        mib_s / gzip.installer.wall, mib_s / gzip.curl.wall);
    std::printf(
        "  CPU <= 1.5 x curl: 256 MiB %.3f %s, gzip %.3f %s, 300 first run %.3f %s, "
        "300 second run %.3f %s\n",
        cpu(large), verdict(cpu(large) <= 1.5), cpu(gzip), verdict(cpu(gzip) <= 1.5), cpu(first),
        verdict(cpu(first) <= 1.5), cpu(second), verdict(cpu(second) <= 1.5));
    std::printf(
        "  per program <= 1.10 x curl: first run %.3f %s (%.2f vs %.2f ms), second run "
        "%.3f %s (%.2f vs %.2f ms)\n",
        per_program(first), verdict(per_program(first) <= 1.10), per_program_ms(first.installer),
        per_program_ms(first.curl), per_program(second), verdict(per_program(second) <= 1.10),
        per_program_ms(second.installer), per_program_ms(second.curl));
    const double flat = large.installer.peak / one.installer.peak;
    std::printf(
        "  peak memory flat: 1 MiB program %.1f MiB, 256 MiB program %.1f MiB, ratio "
        "%.2f %s\n",
        one.installer.peak, large.installer.peak, flat, verdict(flat <= 1.10));
}

// CPU seconds that all cores of the machine have spent on anything but idling, from /proc/stat
// (kernel threads and other processes included), in its ticks of 10 ms.
double machine_busy_seconds() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double busy = 0;
    double ticks = 0;
    // user nice system idle iowait irq softirq steal: idle and iowait are the only idle ones.
    stat >> cpu;
    for (int field = 0; field < 8 && stat >> ticks; ++field) {
        if (field != 3 && field != 4) {
            busy += ticks;
        }
    }
    return busy / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the thread for SHA-256 over the file fed a MiB at a time, as the download feeds
// its hasher (the reading not counted), the median of `runs`; also writes the digest. A MiB at a
// time also because the children that the bench starts inherit its peak memory as their own.
double hash_seconds(const fs::path& file, int runs, installer::Sha256Digest& digest) {
    const auto thread_cpu = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    std::vector<double> seconds;
    std::vector<char> buffer(kMiB);
    for (int i = 0; i < runs; ++i) {
        std::ifstream in(file, std::ios::binary);
        installer::Sha256 hash;
        double spent = 0;
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
            const double start = thread_cpu();
            hash.update({buffer.data(), static_cast<std::size_t>(in.gcount())});
            spent += thread_cpu() - start;
        }
        const double start = thread_cpu();
        digest = hash.finish();
        seconds.push_back(spent + thread_cpu() - start);
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

// What checking the signed sums costs on the 256 MiB case: the installer without a key and with
// the test key against SHA256SUMS signed with it, the two builds taking turns so that the
// machine's drift from run to run falls on both alike. The download's thread hands batches to a
// hashing thread, so what hashing costs the user is the signed run's extra wall time (the two
// extra requests for the sums included), judged as the median of the pairs' ratios.
//
// On loopback nginx shares the machine's cores with the installer, and the download runs as fast
// as the two of them can go: the hashing thread then competes with both for CPU time, which a
// user's download over a real link leaves idle. The cores kept busy are printed beside the figure.
void print_signing_cost(Bench& bench, const Nginx& nginx, const fs::path& served,
                        const std::string& roots, const fs::path& scratch, int runs,
                        const std::string& where) {
    installer::Sha256Digest digest{};
    const double hashing = hash_seconds(served / "gross", runs, digest);
    const std::string sums = installer::to_hex(digest) + "  gross\n";
    std::ofstream(served / "SHA256SUMS", std::ios::binary) << sums;
    std::ofstream(served / "SHA256SUMS.sig", std::ios::binary)
        << installer::testing::sign_ed25519(TEST_PKI_DIR "/signing.key", sums);

    const Case plain{"", {"gross"}, roots};
    const Case with_key{"", {"gross"}, roots, false, false, TEST_PKI_DIR "/signing.pub"};
    std::vector<Usage> plain_runs;
    std::vector<Usage> keyed_runs;
    std::vector<double> ratios;
    // Cores kept busy: by the installer and nginx, and on the whole machine (the kernel's
    // threads for loopback and writeback included), without and with the key.
    std::vector<double> ours_without;
    std::vector<double> ours_with;
    std::vector<double> machine_without;
    std::vector<double> machine_with;
    const auto run = [&](const Case& c, std::vector<Usage>& runs_of, std::vector<double>& ours,
                         std::vector<double>& machine) {
        const double server_before = nginx.cpu_seconds();
        const double machine_before = machine_busy_seconds();
        runs_of.push_back(bench.installer_once(c, scratch));
        const Usage& u = runs_of.back();
        machine.push_back((machine_busy_seconds() - machine_before) / u.wall);
        ours.push_back((u.cpu + nginx.cpu_seconds() - server_before) / u.wall);
    };
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            run(plain, plain_runs, ours_without, machine_without);
            run(with_key, keyed_runs, ours_with, machine_with);
        } else {
            run(with_key, keyed_runs, ours_with, machine_with);
            run(plain, plain_runs, ours_without, machine_without);
        }
        ratios.push_back(keyed_runs.back().wall / plain_runs.back().wall);
    }
    fs::remove(served / "SHA256SUMS");
    fs::remove(served / "SHA256SUMS.sig");

    const Usage without = median(plain_runs);
    const Usage with = median(keyed_runs);
    const double extra = median(ratios) - 1;
    std::printf(
        "  %s:\n"
        "    without a key %.3f s (%.3f s CPU), with the key %.3f s (%.3f s CPU); SHA-256 of 256 "
        "MiB\n"
        "    alone %.3f s CPU (%.1f %% of the unsigned wall time). Cores busy without / with the\n"
        "    key: installer and nginx %.2f / %.2f, whole machine %.2f / %.2f, of %u.\n"
        "    Signed run: %+.1f %% wall, median of %d pairs (goal at most +5 %%: %s)\n",
        where.c_str(), without.wall, without.cpu, with.wall, with.cpu, hashing,
        100 * hashing / without.wall, median(ours_without), median(ours_with),
        median(machine_without), median(machine_with), std::thread::hardware_concurrency(),
        100 * extra, runs, verdict(extra <= 0.05));
    std::fflush(stdout);
}

// The signing cost on loopback (written to each of `places`) and behind links of 1 Gbit/s, the
// fastest line that most users have, and 2.5 Gbit/s, made by a relay that paces nginx's bytes
// (written to the last place, so that the disk does not set the pace).
void print_signing_costs(Bench& bench, const Nginx& nginx, const fs::path& served,
                         const std::string& roots,
                         const std::vector<std::pair<std::string, fs::path>>& places, int runs) {
    std::printf("\nWhat checking the signed sums costs, 256 MiB program:\n");
    for (const auto& [place, scratch] : places) {
        print_signing_cost(bench, nginx, served, roots, scratch, runs, "loopback, " + place);
    }
    for (const auto& [title, bytes_per_second] :
         {std::pair<const char*, double>{"1 Gbit/s", 125e6}, {"2.5 Gbit/s", 312.5e6}}) {
        const installer::bench::PacedRelay link(nginx.port(), bytes_per_second);
        Bench behind(served, "https://127.0.0.1:" + std::to_string(link.port()) + "/",
                     INSTALLER_JOB_BINARY);
        print_signing_cost(behind, nginx, served, roots, places.back().second, runs,
                           std::string("a link of ") + title + ", " + places.back().first);
    }
}

// nginx's CPU seconds (master and worker) for one installer run of the small programs, first
// run and second run, with each kind of certificate key, and what one core therefore serves.
void print_server_side(const fs::path& served, const std::vector<std::string>& small,
                       const fs::path& scratch, int runs) {
    put_manifest(served, small);
    const std::string roots = TEST_PKI_DIR "/ca.pem";
    std::printf(
        "\nnginx's CPU seconds per installer run of %d programs of 4 KiB (%d requests on first\n"
        "runs, %d on second runs, each with a full TLS handshake), medians of %d runs:\n",
        kSmallCount, 1 + 2 * kSmallCount, 1 + kSmallCount, runs);
    std::printf("%-12s | %9s %11s %9s | %9s %11s %9s\n", "certificate", "first s", "runs/s/core",
                "ms/req", "second s", "runs/s/core", "ms/req");
    struct Key {
        const char* title;
        const char* cert;
        const char* key;
    };
    for (const Key& key :
         {Key{"RSA-2048", TEST_PKI_DIR "/server.pem", TEST_PKI_DIR "/server.key"},
          Key{"ECDSA P-256", TEST_PKI_DIR "/server-ec.pem", TEST_PKI_DIR "/server-ec.key"}}) {
        Nginx nginx({served.string(), 0, key.cert, key.key});
        if (!nginx.ok()) {
            throw std::runtime_error(nginx.error());
        }
        const std::string base_url = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/";
        const fs::path home = scratch / "home";
        std::vector<double> first;
        std::vector<double> second;
        const auto nginx_cpu_of_run = [&] {
            const double before = nginx.cpu_seconds();
            measure({INSTALLER_JOB_BINARY, base_url, roots},
                    {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
            // The worker finishes its last request (and its log line) just after the client.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return nginx.cpu_seconds() - before;
        };
        for (int i = 0; i < runs; ++i) {
            fs::remove_all(home);
            fs::create_directories(home);
            first.push_back(nginx_cpu_of_run());
            second.push_back(nginx_cpu_of_run());
        }
        fs::remove_all(home);
        const double f = median(first);
        const double s = median(second);
        std::printf("%-12s | %9.3f %11.1f %9.3f | %9.3f %11.1f %9.3f\n", key.title, f, 1 / f,
                    f * 1000 / (1 + 2 * kSmallCount), s, 1 / s, s * 1000 / (1 + kSmallCount));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bool server_only = argc > 2 && std::string(argv[2]) == "server";
    const bool signing_only = argc > 2 && std::string(argv[2]) == "signing";
    struct sigaction on_interrupt {};
    on_interrupt.sa_handler = [](int) { interrupted = 1; };
    sigaction(SIGINT, &on_interrupt, nullptr);
    sigaction(SIGTERM, &on_interrupt, nullptr);

    try {
        TempDir root;
        const fs::path served = root.path() / "programme";
        fs::create_directories(served);

        std::vector<std::string> small;
        if (server_only) {
            for (int i = 0; i < kSmallCount; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "klein%03d", i);
                small.emplace_back(name);
                write_program(served / name, kSmall, 100 + static_cast<unsigned>(i));
            }
            print_server_side(served, small, root.path() / "scratch", runs);
            return 0;
        }
        std::printf("Preparing the programs (256 MiB and its gzip copy, 1 MiB, 300 x 4 KiB) ...\n");
        std::fflush(stdout);
        write_program(served / "gross", kLarge, 1);
        if (signing_only) {
            // Only the 256 MiB program, without and with a signing key.
            put_manifest(served, {});
            Nginx nginx({served.string(), 0});
            if (!nginx.ok()) {
                throw std::runtime_error(nginx.error());
            }
            const std::string base_url = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/";
            Bench bench(served, base_url, INSTALLER_JOB_BINARY);
            ::setenv("TMPDIR", "/dev/shm", 1);
            const TempDir shm_dir;
            ::unsetenv("TMPDIR");
            print_signing_costs(bench, nginx, served, TEST_PKI_DIR "/ca.pem",
                                {{"disk", root.path() / "scratch"}, {"tmpfs", shm_dir.path()}},
                                runs);
            return 0;
        }
        fs::create_hard_link(served / "gross", served / "gepackt");
        gzip_file(served / "gross", served / "gepackt.gz");
        write_program(served / "eins", kMiB, 2);
        for (int i = 0; i < kSmallCount; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "klein%03d", i);
            small.emplace_back(name);
            write_program(served / name, kSmall, 100 + static_cast<unsigned>(i));
        }
        put_manifest(served, {});

        // The roots: the test CA alone, and the test CA with the set that a standard build
        // embeds, so that both clients pay what loading the shipped roots costs.
        const std::string test_ca = TEST_PKI_DIR "/ca.pem";
        const std::string shipped_roots = (root.path() / "roots.pem").string();
        {
            std::ofstream out(shipped_roots, std::ios::binary);
            for (const char* part :
                 {TEST_PKI_DIR "/ca.pem", "/etc/ssl/certs/ca-certificates.crt"}) {
                std::ifstream in(part, std::ios::binary);
                out << in.rdbuf();
            }
        }

        Nginx nginx({served.string(), 0});
        if (!nginx.ok()) {
            throw std::runtime_error(nginx.error());
        }
        // 127.0.0.1 rather than localhost: neither client should first try ::1, where nothing
        // listens.
        const std::string base_url = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/";
        Bench bench(served, base_url, INSTALLER_JOB_BINARY);

        std::printf("\n%s; %s\n", first_line({"/usr/sbin/nginx", "-v"}).c_str(),
                    first_line({"curl", "--version"}).c_str());
        std::printf("Medians of %d runs. Ratios: installer / curl (time, CPU seconds).\n", runs);

        // Where the programs are written: the disk of the temporary folder, where the
        // installer's fsync calls cost what they cost, and tmpfs, where they cost nothing.
        std::unique_ptr<TempDir> shm;
        std::vector<std::pair<std::string, fs::path>> places = {
            {"disk (" + fs::temp_directory_path().string() + ")", root.path() / "scratch"}};
        if (fs::is_directory("/dev/shm")) {
            ::setenv("TMPDIR", "/dev/shm", 1);
            shm = std::make_unique<TempDir>();
            ::unsetenv("TMPDIR");
            places.emplace_back("tmpfs (/dev/shm)", shm->path());
        }
        for (const auto& [place, scratch] : places) {
            std::printf("\nPrograms written to %s, the test CA as the only root:\n", place.c_str());
            print_header();
            const auto one = [&](const Case& c) {
                const Result r = bench.run(c, runs, scratch);
                print_row(c.title, r);
                return r;
            };
            const Result large = one({"256 MiB program", {"gross"}, test_ca});
            const Result gzip = one({"256 MiB program, gzip copy", {"gepackt"}, test_ca, true});
            const Result mib = one({"1 MiB program", {"eins"}, test_ca});
            const Result first = one({"300 x 4 KiB, first run", small, test_ca});
            const Result second = one({"300 x 4 KiB, second run", small, test_ca, false, true});
            std::printf("Goals:\n");
            print_goals(large, gzip, mib, first, second);
        }

        print_signing_costs(bench, nginx, served, test_ca, places, runs);

        const auto& [place, scratch] = places.back();
        std::printf("\nPrograms written to %s, the test CA and Debian's %s as roots:\n",
                    place.c_str(), "ca-certificates (as a standard build embeds them)");
        print_header();
        for (const Case& c : {Case{"300 x 4 KiB, first run", small, shipped_roots},
                              Case{"300 x 4 KiB, second run", small, shipped_roots, false, true}}) {
            const Result r = bench.run(c, runs, scratch);
            print_row(c.title, r);
            std::printf("%-34s %.2f vs %.2f ms per program\n", "", per_program_ms(r.installer),
                        per_program_ms(r.curl));
        }
        print_server_side(served, small, scratch, runs);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nginx_bench: %s\n", e.what());
        return 1;
    }
}
