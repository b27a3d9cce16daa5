// delta_bench: an update of a 256 MiB program with 1% of it changed, as a delta from its .zsync
// and as the whole download, against Debian's nginx with the documented site: on loopback and
// behind a paced relay of 100 Mbit/s. Prints the bytes nginx sent, the wall times, and the CPU
// time of matching the blocks. Figures, not a test.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "paced_relay.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "worker/install_run.hpp"
#include "worker/zsync.hpp"

namespace {

namespace fs = std::filesystem;
using installer::TempDir;
using installer::testing::Nginx;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kSize = 256 * kMiB;
constexpr double kLinkBytesPerSecond = 100e6 / 8;

// Bytes with about half the entropy of random ones, as a typical program has.
std::string program_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 16) {
        std::uint64_t bits = generator();
        for (std::size_t j = 0; j < 16 && i + j < size; ++j, bits >>= 4) {
            bytes[i + j] = static_cast<char>(0x40 + (bits & 0xF));
        }
    }
    return bytes;
}

void publish(const fs::path& staging, const fs::path& served, const std::string& name,
             const std::string& bytes, const std::string& options) {
    installer::testing::write_all(staging / name, bytes);
    const std::string command = "'" TEST_SOURCE_DIR "/../scripts/publish-program' " + options +
                                " '" + (staging / name).string() + "' '" + served.string() + "' '" +
                                name + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "publish-program failed: %s\n", command.c_str());
        std::exit(1);
    }
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
    double seconds = 0;
    std::uint64_t bytes = 0;  // body bytes nginx sent for the program and its .zsync
    bool right = false;       // the installed file is the new program
};

}  // namespace

int main() {
    using namespace installer;
    TempDir served_dir;
    TempDir staging_dir;
    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    const fs::path folder = home.path() / "Bastelbox";
    Nginx nginx({served_dir.str(), 0});
    if (!nginx.ok()) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginx.error().c_str());
        return 1;
    }
    bench::PacedRelay relay(nginx.port(), kLinkBytesPerSecond);
    const std::string pem = testing::read_all(TEST_PKI_DIR "/ca.pem");

    const std::string old_program = program_bytes(kSize, 1);
    std::string new_program = old_program;
    // 1% changed, in 16 places spread over the file.
    const std::size_t piece = kSize / 100 / 16;
    for (std::size_t k = 0; k < 16; ++k) {
        const std::string changed = program_bytes(piece, 100 + static_cast<unsigned>(k));
        new_program.replace(k * (kSize / 16) + 12345, piece, changed);
    }
    publish(staging_dir.path(), served_dir.path(), "manifest", "gross\n", "");
    publish(staging_dir.path(), served_dir.path(), "gross", old_program, "--zsync");
    {
        GuardedShared shared;
        run(shared, Repaint(), ServerConfig{nginx.base_url(), pem});
    }
    const std::string state = testing::read_all(folder / "state");
    publish(staging_dir.path(), served_dir.path(), "gross", new_program, "--zsync");

    const auto update = [&](const std::string& base_url, bool delta) {
        // The old copy and its value, as the last run left them.
        testing::write_all(folder / "gross", old_program);
        testing::write_all(folder / "state", state);
        nginx.forget_requests();
        ServerConfig config{base_url, pem};
        config.delta_updates = delta;
        const auto start = std::chrono::steady_clock::now();
        GuardedShared shared;
        run(shared, Repaint(), config);
        Figures figures;
        figures.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto& request : nginx.wait_for_requests(3)) {
            if (request.target != "/manifest") {
                figures.bytes += request.body_bytes;
            }
        }
        figures.right = testing::read_all(folder / "gross") == new_program;
        return figures;
    };
    const std::string relayed = "https://localhost:" + std::to_string(relay.port()) + "/";
    const Figures loop_delta = update(nginx.base_url(), true);
    const Figures loop_full = update(nginx.base_url(), false);
    const Figures link_delta = update(relayed, true);
    const Figures link_full = update(relayed, false);

    // The matching alone, on this thread.
    const auto control = zsync::parse_control(testing::read_all(served_dir.path() / "gross.zsync"));
    if (!control) {
        std::fprintf(stderr, "the .zsync does not parse: %s\n", control.error().c_str());
        return 1;
    }
    const double before = thread_cpu_seconds();
    const auto found = zsync::match_blocks(*control, std::as_bytes(std::span(old_program)));
    const double matching = thread_cpu_seconds() - before;
    std::size_t local = 0;
    for (const auto& at : found) {
        local += at.has_value() ? 1u : 0u;
    }
    // The other end: a copy with nothing in common, where the sums roll over every byte.
    const std::string unrelated = program_bytes(kSize, 2);
    const double before_unrelated = thread_cpu_seconds();
    zsync::match_blocks(*control, std::as_bytes(std::span(unrelated)));
    const double unrelated_matching = thread_cpu_seconds() - before_unrelated;

    std::printf(
        "Update of a 256 MiB program, 1%% changed in 16 places (block size %u, %zu of "
        "%zu blocks on disk)\n",
        control->block_size, local, found.size());
    std::printf("%-28s %14s %10s %8s\n", "", "bytes sent", "seconds", "right");
    const auto row = [](const char* title, const Figures& f) {
        std::printf("%-28s %14llu %10.2f %8s\n", title, static_cast<unsigned long long>(f.bytes),
                    f.seconds, f.right ? "yes" : "NO");
    };
    row("loopback: delta", loop_delta);
    row("loopback: whole download", loop_full);
    row("100 Mbit/s: delta", link_delta);
    row("100 Mbit/s: whole download", link_full);
    std::printf(
        "delta / whole, loopback: %.2fx time; 100 Mbit/s: %.2fx time (goal <= 0.10x: %s); "
        "bytes: %.3fx\n",
        loop_delta.seconds / loop_full.seconds, link_delta.seconds / link_full.seconds,
        link_delta.seconds <= 0.1 * link_full.seconds ? "met" : "NOT met",
        static_cast<double>(link_delta.bytes) / static_cast<double>(link_full.bytes));
    std::printf(
        "CPU time of matching the blocks: %.2f s (against a copy with nothing in common: "
        "%.2f s)\n",
        matching, unrelated_matching);
    const bool right = loop_delta.right && loop_full.right && link_delta.right && link_full.right;
    return right ? 0 : 1;
}
