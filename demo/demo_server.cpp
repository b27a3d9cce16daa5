// The local distribution server of the demo: serves demo/manifest and the sample programs over
// HTTPS on localhost until it is stopped with SIGINT or SIGTERM.
//
//   demo-server PORT PKI_DIR SAMPLES_DIR
//
// One program is large and paced so that its progress bar can be watched, one is sent
// gzip-compressed, and one name in the manifest has no file, so it is answered with 404.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "https_server.hpp"

namespace {

using installer::testing::Exchange;
using installer::testing::Handler;
using installer::testing::HttpsServer;
using installer::testing::read_file;

constexpr const char* kLastModified = "Mon, 14 Dec 2026 09:00:00 GMT";

// A shell script of about 12 MiB: the padding is comment lines.
std::string large_program() {
    std::string script = "#!/bin/sh\n# Ein großes Paket, damit man den Fortschritt sieht.\n";
    const std::string padding = "# " + std::string(77, '=') + "\n";
    while (script.size() < 12 * 1024 * 1024) {
        script += padding;
    }
    return script + "echo \"Das große Paket ist da.\"\n";
}

void serve_file(HttpsServer& server, const std::string& target, std::string body, bool gzip) {
    server.handle(target, [body = std::move(body), gzip](Exchange& exchange) {
        if (gzip) {
            exchange.respond(200, {{"Last-Modified", kLastModified}, {"Content-Encoding", "gzip"}},
                             installer::testing::gzip_compress(body));
        } else {
            exchange.respond(200, {{"Last-Modified", kLastModified}}, body);
        }
    });
}

volatile std::sig_atomic_t stop_requested = 0;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT PKI_DIR SAMPLES_DIR\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string pki = argv[2];
    const std::filesystem::path samples = argv[3];

    // Everything is in place before the server starts to listen, so the installer never sees a
    // half-prepared catalogue.
    const std::string large = large_program();
    HttpsServer server({pki + "/server.pem", pki + "/server.key", port});
    server.handle("/manifest", [manifest = read_file(samples / "manifest")](Exchange& exchange) {
        exchange.respond(200, {{"Content-Type", "text/plain; charset=utf-8"}}, manifest);
    });
    serve_file(server, "/hallo", read_file(samples / "programs/hallo"), false);
    serve_file(server, "/uhrzeit", read_file(samples / "programs/uhrzeit"), false);
    serve_file(server, "/wuerfel", read_file(samples / "programs/wuerfel"), false);
    serve_file(server, "/zaehlen", read_file(samples / "programs/zaehlen"), true);

    // "großes Paket", as the installer asks for it: percent-encoded UTF-8.
    const Handler paced = [&large](Exchange& exchange) {
        const std::string_view body = large;
        const std::string head = "HTTP/1.1 200 OK\r\nLast-Modified: " + std::string(kLastModified) +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        exchange.send(head);
        if (exchange.request().method == "HEAD") {
            return;
        }
        constexpr std::size_t kSlice = 64 * 1024;  // about five seconds in all
        for (std::size_t at = 0; at < body.size(); at += kSlice) {
            exchange.send(body.substr(at, kSlice));
            exchange.pause(std::chrono::milliseconds(25));
        }
    };
    server.handle("/gro%C3%9Fes%20Paket", paced);

    std::signal(SIGINT, [](int) { stop_requested = 1; });
    std::signal(SIGTERM, [](int) { stop_requested = 1; });
    std::printf("Demo-Server läuft auf %s\n", server.base_url().c_str());
    std::fflush(stdout);
    while (!stop_requested) {
        ::pause();
    }
    return 0;
}
