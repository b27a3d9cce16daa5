// Runs the whole worker once, as whatever user starts it, and prints what the window would show:
//   run_worker <base url> <root certificates PEM file>
// Output: "uid\t<n>", then "phase\t<Loading|Failed|Installing|Done>[\t<message>]", then one
// "item\t<name>\t<status>[\t<message>]" line per program.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "worker/install_run.hpp"

namespace {

using namespace installer;

template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

std::string describe(const Phase& phase) {
    return std::visit(Overloaded{[](const phase::Loading&) { return std::string("Loading"); },
                                 [](const phase::Failed& f) { return "Failed\t" + f.message; },
                                 [](const phase::Installing&) { return std::string("Installing"); },
                                 [](const phase::Done&) { return std::string("Done"); }},
                      phase);
}

std::string describe(const Status& status) {
    return std::visit(
        Overloaded{[](const status::Waiting&) { return std::string("Waiting"); },
                   [](const status::UpToDate&) { return std::string("UpToDate"); },
                   [](const status::Downloading&) { return std::string("Downloading"); },
                   [](const status::Installed&) { return std::string("Installed"); },
                   [](const status::Failed& f) { return "Failed\t" + f.message; }},
        status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: run_worker <base url> <roots pem>\n");
        return 2;
    }
    std::ifstream roots_file(argv[2], std::ios::binary);
    const std::string roots{std::istreambuf_iterator<char>(roots_file), {}};
    GuardedShared shared;
    Repaint repaint;
    run(shared, repaint, ServerConfig{argv[1], roots});
    std::printf("uid\t%u\n", static_cast<unsigned>(::getuid()));
    shared.with_lock([](const Shared& s) {
        std::printf("phase\t%s\n", describe(s.phase).c_str());
        for (const auto& item : s.items) {
            std::printf("item\t%s\t%s\n", item.name.c_str(), describe(item.status).c_str());
        }
    });
    return 0;
}
