// Figures for the cost of one request, printed, not asserted:
//   request_bench [count]   HEAD requests against a local HTTPS server, first with the test CA
//                           as the only root, then with Debian's whole root set plus the test
//                           CA, and the ratio of the two per-request times.
// The roots are decoded once per run; a ratio near 1 shows that no request decodes them again.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_pki.hpp"
#include "worker/server_protocol.hpp"

namespace {

using namespace installer;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Per-request wall and CPU milliseconds of `count` HEAD requests.
struct Round {
    double wall_ms;
    double cpu_ms;  // client and server together
};

Round measure(const ServerConfig& config, const std::string& url, int count) {
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        answered += fetch_last_modified(config, url).has_value() ? 1 : 0;
    }
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const double cpu = (cpu_seconds() - cpu_before) * 1000;
    if (answered != count) {
        std::fprintf(stderr, "only %d of %d requests answered\n", answered, count);
        std::exit(1);
    }
    return {wall / count, cpu / count};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 400;
    constexpr int kRounds = 9;  // alternating, so that a busy machine hurts both sides alike
    testing::HttpsServer server(testing::test_pki_options());
    server.handle("/tool", [](testing::Exchange& exchange) {
        exchange.respond(200, {{"Last-Modified", "Mon, 14 Dec 2026 09:00:00 GMT"}}, "");
    });
    const std::string test_ca = testing::read_file(TEST_PKI_DIR "/ca.pem");
    const std::string bundle = testing::read_file("/etc/ssl/certs/ca-certificates.crt");

    std::vector<ServerConfig> configs;
    for (const std::string* pem : {&test_ca, &bundle}) {
        const auto started = Clock::now();
        configs.emplace_back(server.base_url(), *pem == test_ca ? test_ca : bundle + test_ca);
        std::printf("%4zu roots decoded once in %.1f ms\n", configs.back().roots.size(),
                    std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    const std::string url = program_url(configs[0], "tool").value();
    std::vector<double> wall[2];
    std::vector<double> cpu[2];
    for (const auto& config : configs) {
        measure(config, url, 5);  // warm-up: first handshakes, lazy initialisation
    }
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t which = 0; which < 2; ++which) {
            const Round r = measure(configs[which], url, count / kRounds);
            wall[which].push_back(r.wall_ms);
            cpu[which].push_back(r.cpu_ms);
        }
    }
    std::printf(
        "%d HEAD requests per root set, each on a connection of its own (medians of %d "
        "rounds):\n",
        count / kRounds * kRounds, kRounds);
    for (std::size_t which = 0; which < 2; ++which) {
        std::printf("  %4zu roots: %.2f ms per request, %.2f ms CPU\n", configs[which].roots.size(),
                    median(wall[which]), median(cpu[which]));
    }
    std::printf("ratio, whole root set to one root: %.3f (wall), %.3f (CPU)\n",
                median(wall[1]) / median(wall[0]), median(cpu[1]) / median(cpu[0]));
    return 0;
}
