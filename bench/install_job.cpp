// install_job BASE_URL ROOT_CERTS_PEM [SIGNING_KEYS_PEM]: the installer's whole job without its
// window, for the benchmark: one run of the worker into $HOME/Bastelbox against the given server,
// as a build with those signing keys when they are given. Prints how the programs ended; the
// exit status is 0 only when none failed.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "state/repaint.hpp"
#include "state/shared.hpp"
#include "worker/install_run.hpp"

int main(int argc, char** argv) {
    using namespace installer;
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s BASE_URL ROOT_CERTS_PEM [SIGNING_KEYS_PEM]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::ifstream pem_file(argv[2], std::ios::binary);
    std::ostringstream pem;
    pem << pem_file.rdbuf();

    ServerConfig server{argv[1], pem.str()};
    if (argc == 4) {
        std::ifstream keys_file(argv[3], std::ios::binary);
        std::ostringstream keys;
        keys << keys_file.rdbuf();
        server.signing_keys.emplace(keys.str());
    }
    GuardedShared shared;
    run(shared, Repaint(), server);

    return shared.with_lock([](const Shared& s) {
        if (const auto* failed = std::get_if<phase::Failed>(&s.phase)) {
            std::printf("run failed: %s\n", failed->message.c_str());
            return 1;
        }
        int installed = 0;
        int current = 0;
        int failures = 0;
        for (const Item& item : s.items) {
            if (std::holds_alternative<status::Installed>(item.status)) {
                ++installed;
            } else if (std::holds_alternative<status::UpToDate>(item.status)) {
                ++current;
            } else {
                ++failures;
                if (const auto* failed = std::get_if<status::Failed>(&item.status)) {
                    std::printf("%s: %s\n", item.name.c_str(), failed->message.c_str());
                }
            }
        }
        std::printf("installed %d, current %d, failed %d\n", installed, current, failures);
        return failures == 0 ? 0 : 1;
    });
}
