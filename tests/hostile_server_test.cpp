// A server that sends broken or hostile responses, against a program that is already installed:
// nothing but a whole response may ever replace it or its remembered value.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "worker/install_run.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using testing::Exchange;
using testing::Handler;
using testing::read_all;
using testing::write_all;

const std::string kOldCopy = "#!/bin/sh\necho old\n";
const std::string kOldState = "tool\tv1\n";
const std::string kNewState = "tool\tv2\n";

Handler raw(std::string bytes, bool close_notify = true) {
    return [bytes = std::move(bytes), close_notify](Exchange& exchange) {
        exchange.send(bytes);
        if (!close_notify) {
            exchange.close_without_notify();
        }
    };
}

std::string head(const std::string& lines) {
    return "HTTP/1.1 200 OK\r\n" + lines + "\r\n";
}

// A TLS application-data record that the server never encrypted: a well-formed record header,
// then bytes that no key decrypts.
const std::string kForgedRecord = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'Z');

// The TLS layer's text (as libcurl renders OpenSSL's) for a record that does not decrypt; only
// a body that ends early is cut short.
const std::string kBadRecord = "OpenSSL SSL_read: ";

// These bytes through TLS, then a forged record on the bare connection.
Handler forged_after(std::string bytes) {
    return [bytes = std::move(bytes)](Exchange& exchange) {
        exchange.send(bytes);
        exchange.send_unencrypted(kForgedRecord);
    };
}

// A temporary HOME with "tool" installed at value "v1", and a server whose HEAD says "v2", so
// that every run downloads it again.
class Hostile : public ::testing::Test {
protected:
    Hostile() : home_env_("HOME", home_.str()) {
        fs::create_directories(folder());
        write_all(folder() / "tool", kOldCopy);
        fs::permissions(folder() / "tool", fs::perms(0755));
        write_all(folder() / "state", kOldState);
        server_.handle("/manifest",
                       [](Exchange& exchange) { exchange.respond(200, {}, "tool\n"); });
    }

    // Serves `get` for the program's GET and runs the worker to its end.
    Shared run_with(const Handler& get) {
        server_.handle("/tool", [get](Exchange& exchange) {
            if (exchange.request().method == "HEAD") {
                exchange.respond(200, {{"Last-Modified", "v2"}}, "");
            } else {
                get(exchange);
            }
        });
        GuardedShared shared;
        Repaint repaint;
        run(shared, repaint, config_);
        return shared.with_lock([](const Shared& s) { return s; });
    }

    fs::path folder() const { return home_.path() / "Bastelbox"; }
    std::string url() const { return server_.base_url() + "tool"; }

    TempDir home_;
    ScopedEnv home_env_;
    testing::HttpsServer server_{testing::test_pki_options()};
    ServerConfig config_{server_.base_url(), testing::read_file(TEST_PKI_DIR "/ca.pem")};
};

struct HostileCase {
    const char* label;
    Handler get;
    // The row's failure text, with "{url}" standing for the program's URL; empty when the
    // program must be installed with `installed` as its content.
    std::string failure;
    std::string installed = {};
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.label;
}

class HostileResponses : public Hostile, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileResponses, OnlyAWholeResponseReplacesTheProgram) {
    const auto& c = GetParam();
    const Shared result = run_with(c.get);
    ASSERT_EQ(result.phase, Phase{phase::Done{}});
    ASSERT_EQ(result.items.size(), 1u);
    const Status& status = result.items[0].status;
    if (c.failure.empty()) {
        EXPECT_EQ(status, Status{status::Installed{}});
        EXPECT_EQ(read_all(folder() / "tool"), c.installed);
        EXPECT_EQ(read_all(folder() / "state"), kNewState);
        return;
    }
    std::string expected = c.failure;
    if (const auto at = expected.find("{url}"); at != std::string::npos) {
        expected.replace(at, 5, url());
    }
    ASSERT_TRUE(std::holds_alternative<status::Failed>(status));
    const std::string& message = std::get<status::Failed>(status).message;
    EXPECT_EQ(message.substr(0, expected.size()), expected) << message.substr(0, 300);
    if (expected == kBadRecord) {
        EXPECT_NE(message.find("decryption failed or bad record mac"), std::string::npos)
            << message;
    }
    for (const char byte : message) {
        EXPECT_GE(static_cast<unsigned char>(byte), 0x20) << "control byte in the failure text";
    }
    EXPECT_EQ(read_all(folder() / "tool"), kOldCopy);
    EXPECT_EQ(read_all(folder() / "state"), kOldState);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator{}), 2)
        << "nothing else may stay behind";
}

const std::string kBody = "#!/bin/sh\necho new\n";  // 19 bytes
const std::string kCut = "response body closed before all bytes were read";
const std::string kChunks = "Error while decoding chunks";

std::string many_fields(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "X-Field-" + std::to_string(i) + ": x\r\n";
    }
    return lines;
}

std::string chunked(const std::string& chunks) {
    return head("Transfer-Encoding: chunked\r\n") + chunks;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileResponses,
    ::testing::Values(
        // The head cut off
        HostileCase{"HeadCutAfterStatusLine", raw("HTTP/1.1 200 OK\r\n"), "{url}: Network Error: "},
        HostileCase{"HeadCutInsideAField", raw("HTTP/1.1 200 OK\r\nContent-Le"),
                    "{url}: Network Error: "},
        HostileCase{"HeadCutWithoutCloseNotify", raw("HTTP/1.1 200 OK\r\nX: y\r\n", false),
                    "{url}: Network Error: "},
        HostileCase{"NothingAtAll", raw(""), "{url}: Network Error: "},
        // Content-Length that is no plain number: the body runs to a clean close
        HostileCase{"LengthWithExponent", raw(head("Content-Length: 1e3\r\n") + kBody), "", kBody},
        HostileCase{"LengthInHex", raw(head("Content-Length: 0x10\r\n") + kBody), "", kBody},
        HostileCase{"LengthWithTrailingLetters", raw(head("Content-Length: 12abc\r\n") + kBody), "",
                    kBody},
        HostileCase{"LengthMinusZero", raw(head("Content-Length: -0\r\n") + kBody), "", kBody},
        HostileCase{"LengthLonePlus", raw(head("Content-Length: +\r\n") + kBody), "", kBody},
        HostileCase{"LengthLetters", raw(head("Content-Length: abc\r\n") + kBody), "", kBody},
        HostileCase{"LengthUnusableAndCutWithoutCloseNotify",
                    raw(head("Content-Length: 1e3\r\n") + kBody, false), kCut},
        // Content-Length that frames the body
        HostileCase{"LengthWithPlus", raw(head("Content-Length: +19\r\n") + kBody), "", kBody},
        HostileCase{"MoreBytesThanAnnounced", raw(head("Content-Length: 5\r\n") + kBody), "",
                    kBody.substr(0, 5)},
        HostileCase{"LengthMetWithoutCloseNotify",
                    raw(head("Content-Length: 19\r\n") + kBody, false), "", kBody},
        HostileCase{"TwoEqualLengths",
                    raw(head("Content-Length: 19\r\nContent-Length: 019\r\n") + kBody), "", kBody},
        HostileCase{"TwoDifferentLengths",
                    raw(head("Content-Length: 5\r\nContent-Length: 3\r\n") + kBody),
                    "{url}: Bad Header: conflicting Content-Length values"},
        HostileCase{"ValidThenUnusableLength",
                    raw(head("Content-Length: 19\r\nContent-Length: 1e3\r\n") + kBody),
                    "{url}: Bad Header: conflicting Content-Length values"},
        HostileCase{"LengthAboveTwoToThe63",
                    raw(head("Content-Length: 9223372036854775808\r\n") + kBody), kCut},
        HostileCase{"LargestLength", raw(head("Content-Length: 18446744073709551615\r\n") + kBody),
                    kCut},
        HostileCase{"LengthAboveTwoToThe64ReadsToTheClose",
                    raw(head("Content-Length: 18446744073709551616\r\n") + kBody), "", kBody},
        HostileCase{"LengthCutWithCloseNotify", raw(head("Content-Length: 100\r\n") + kBody), kCut},
        HostileCase{"LengthCutWithoutCloseNotify",
                    raw(head("Content-Length: 100\r\n") + kBody, false), kCut},
        // A record that does not decrypt, after ten bytes of the body
        HostileCase{"ForgedRecordInALengthBody",
                    forged_after(head("Content-Length: 19\r\n") + kBody.substr(0, 10)), kBadRecord},
        HostileCase{"ForgedRecordInAChunkedBody",
                    forged_after(chunked("13\r\n" + kBody.substr(0, 10))), kBadRecord},
        HostileCase{"ForgedRecordInACloseDelimitedBody",
                    forged_after(head("") + kBody.substr(0, 10)), kBadRecord},
        // The connection ends inside a record: the body is cut short, nothing failed to decrypt
        HostileCase{"ConnectionEndsInsideARecord",
                    [](Exchange& exchange) {
                        exchange.send(head("Content-Length: 19\r\n") + kBody.substr(0, 10));
                        exchange.send_unencrypted(kForgedRecord.substr(0, 12));
                    },
                    kCut},
        // Close-delimited bodies
        HostileCase{"CloseDelimitedWithCloseNotify", raw(head("") + kBody), "", kBody},
        HostileCase{"CloseDelimitedTruncated", raw(head("") + kBody, false), kCut},
        // Statuses that carry no program
        HostileCase{"NoContent", raw("HTTP/1.1 204 No Content\r\n\r\n"), "{url}: status code 204"},
        HostileCase{"NotModified", raw("HTTP/1.1 304 Not Modified\r\n\r\n"),
                    "{url}: status code 304"},
        HostileCase{"SwitchingProtocols",
                    raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + kBody),
                    "{url}: status code 101"},
        HostileCase{"InterimResponseThenProgram",
                    raw("HTTP/1.1 100 Continue\r\n\r\n" + head("Content-Length: 19\r\n") + kBody),
                    "", kBody},
        // Transfer codings
        HostileCase{"TransferCodingGzipChunked",
                    raw(head("Transfer-Encoding: gzip, chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n"),
                    "{url}: Bad Header: unsupported transfer coding"},
        HostileCase{"TransferCodingNotLastChunked",
                    raw(head("Transfer-Encoding: chunked, identity\r\n") + kBody),
                    "{url}: Bad Header: unsupported transfer coding"},
        HostileCase{"TransferCodingInTwoFields",
                    raw(head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
                        "3\r\nabc\r\n0\r\n\r\n"),
                    "{url}: Bad Header: unsupported transfer coding"},
        HostileCase{"ChunkedWinsOverLength",
                    raw(head("Transfer-Encoding: chunked\r\nContent-Length: 1\r\n") +
                        "3\r\nabc\r\n0\r\n\r\n"),
                    "", "abc"},
        HostileCase{"ChunkSizeNotHex", raw(chunked("3\r\nabc\r\nzz\r\n")), kChunks},
        HostileCase{"ChunkSizeNegative", raw(chunked("-3\r\nabc\r\n0\r\n\r\n")), kChunks},
        HostileCase{"ChunkSizeOverflows", raw(chunked("fffffffffffffffff\r\nabc\r\n")), kChunks},
        // A chunked body that ends before its last chunk is a malformed chunked coding.
        HostileCase{"ChunkLongerThanSent", raw(chunked("ff\r\nabc")), kChunks},
        HostileCase{"LastChunkMissing", raw(chunked("3\r\nabc\r\n")), kChunks},
        HostileCase{"LastChunkMissingWithoutCloseNotify", raw(chunked("3\r\nabc\r\n"), false),
                    kChunks},
        // gzip
        HostileCase{"GzipOfNothing", raw(head("Content-Encoding: gzip\r\nContent-Length: 0\r\n")),
                    "gzip data is empty"},
        HostileCase{
            "GzipCutShort",
            raw(head("Content-Encoding: gzip\r\n") + testing::gzip_compress(kBody).substr(0, 12),
                false),
            kCut},
        // The head itself
        HostileCase{"HundredHeaderFields", raw(head(many_fields(100) + "Content-Length: 0\r\n")),
                    "{url}: Bad Header: more than 100 header fields"},
        HostileCase{"HundredAndOneHeaderFields", raw(head(many_fields(101))),
                    "{url}: Bad Header: more than 100 header fields"},
        HostileCase{"StatusLineInLowerCase", raw("http/1.1 200 OK\r\n\r\n" + kBody),
                    "{url}: Bad Status: "},
        HostileCase{"StatusCodeOfTwoDigits", raw("HTTP/1.1 20 OK\r\n\r\n" + kBody),
                    "{url}: Bad Status: "},
        HostileCase{"HeaderLineTooLong",
                    raw(head("X-Long: " + std::string(200'000, 'x') + "\r\n") + kBody),
                    "{url}: Bad Header: header line too long"},
        HostileCase{"FieldWithoutColon", raw(head("no colon here\r\n") + kBody),
                    "{url}: Bad Header: "},
        // Redirects
        HostileCase{"LocationTooLong",
                    raw("HTTP/1.1 302 Found\r\nLocation: /" + std::string(70'000, 'a') +
                        "\r\nContent-Length: 0\r\n\r\n"),
                    "{url}: Bad URL: Bad redirection: /aaa"},
        HostileCase{"LocationWithEscapedBytesInTheHost",
                    raw("HTTP/1.1 302 Found\r\nLocation: https://%7F%81.example/x\r\n"
                        "Content-Length: 0\r\n\r\n"),
                    "{url}: Bad URL: Bad redirection: https://%7F%81.example/x: invalid host "
                    "name"},
        HostileCase{"LocationWithATabIsShownWithoutIt",
                    raw("HTTP/1.1 302 Found\r\nLocation: ht\ttp://[::1\r\nContent-Length: "
                        "0\r\n\r\n"),
                    "{url}: Bad URL: Bad redirection: ht\xEF\xBF\xBDtp://[::1: "}),
    [](const auto& test) { return std::string(test.param.label); });

// A "Transfer-Encoding: chunked" body whose content is gzip, announced as a content coding, is
// decoded; the row above only checks the plain chunked case.
TEST_F(Hostile, ChunkedGzipContentIsDecoded) {
    const std::string gzip = testing::gzip_compress(kBody);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", gzip.size());
    const Shared result = run_with(raw(head("Content-Encoding: gzip\r\nTransfer-Encoding: "
                                            "chunked\r\n") +
                                       size + "\r\n" + gzip + "\r\n0\r\n\r\n"));
    EXPECT_EQ(result.items.at(0).status, Status{status::Installed{}});
    EXPECT_EQ(read_all(folder() / "tool"), kBody);
}

TEST_F(Hostile, AListWhoseHeadIsCutFailsTheRun) {
    server_.handle("/manifest", raw("HTTP/1.1 200 OK\r\nContent-Le"));
    const Shared result = run_with(raw(head("") + kBody));
    ASSERT_TRUE(std::holds_alternative<phase::Failed>(result.phase));
    EXPECT_TRUE(std::get<phase::Failed>(result.phase)
                    .message.starts_with(server_.base_url() + "manifest: Network Error: "))
        << std::get<phase::Failed>(result.phase).message;
    EXPECT_TRUE(result.items.empty());
    EXPECT_EQ(read_all(folder() / "tool"), kOldCopy);
}

TEST_F(Hostile, AListCutWithoutCloseNotifyFailsTheRun) {
    server_.handle("/manifest", raw(head("") + "tool\nother\n", false));
    const Shared result = run_with(raw(head("") + kBody));
    EXPECT_EQ(result.phase, Phase{phase::Failed{kCut}});
}

// A list body with a record that does not decrypt fails the run with the TLS layer's text,
// framed by its length or chunked alike, and not as a body cut short.
TEST_F(Hostile, AListWithAForgedRecordFailsTheRunWithTheTlsText) {
    for (const std::string& start :
         {head("Content-Length: 11\r\n") + "tool\nother", chunked("b\r\ntool\nother")}) {
        server_.handle("/manifest", forged_after(start));
        const Shared result = run_with(raw(head("") + kBody));
        ASSERT_TRUE(std::holds_alternative<phase::Failed>(result.phase));
        const std::string& message = std::get<phase::Failed>(result.phase).message;
        EXPECT_TRUE(message.starts_with(kBadRecord)) << message;
        EXPECT_NE(message.find("decryption failed or bad record mac"), std::string::npos)
            << message;
        EXPECT_TRUE(result.items.empty());
        EXPECT_EQ(read_all(folder() / "tool"), kOldCopy);
    }
}

// One gzip member of `size` zero bytes, made without holding them.
std::string gzip_of_zeros(std::size_t size) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(1 << 16, '\0');
    std::string out;
    char buffer[1 << 16];
    for (std::size_t left = size;;) {
        const std::size_t piece = std::min(left, zeros.size());
        left -= piece;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(piece);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
        if (status == Z_STREAM_END) {
            break;
        }
    }
    deflateEnd(&stream);
    return out;
}

// 256 MiB of zeros in a quarter-megabyte gzip body: installed whole, in bounded memory.
TEST_F(Hostile, GzipBombStaysMemoryBounded) {
    constexpr std::size_t kDecoded = 256u << 20;
    const std::string bomb = gzip_of_zeros(kDecoded);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const Shared result = run_with([&bomb](Exchange& exchange) {
        exchange.respond(200, {{"Content-Encoding", "gzip"}}, bomb);
    });
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(result.items.at(0).status, Status{status::Installed{}});
    EXPECT_EQ(fs::file_size(folder() / "tool"), kDecoded);
    // The bomb itself and the server's copies are in memory already; the decoding adds only
    // its buffers.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
}

// A name too long for any URL fails its own row and no other.
TEST_F(Hostile, NameTooLongForAUrlFailsItsRow) {
    const std::string name(70'000, 'n');
    server_.handle("/manifest", raw(head("") + name + "\ntool\n"));
    const Shared result = run_with(raw(head("Content-Length: 19\r\n") + kBody));
    ASSERT_EQ(result.items.size(), 2u);
    const auto* failed = std::get_if<status::Failed>(&result.items[0].status);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->message.ends_with(": Bad URL: URL longer than 65536 bytes"))
        << failed->message.substr(failed->message.size() - 100);
    EXPECT_EQ(result.items[1].status, Status{status::Installed{}});
    EXPECT_FALSE(fs::exists(folder() / name.substr(0, 200)));
}

// Names that are file names, but whose URL, read as a server reads its path (escapes decoded,
// dot segments resolved), names the base folder itself or something outside it: their rows
// fail, nothing is asked for them, and the other programs go on. The base folder lies below
// the server's root, so that there is somewhere to escape to.
TEST_F(Hostile, NamesWhoseUrlLeavesTheFolderFailTheirRows) {
    const std::vector<std::string> escaping = {"..?",
                                               "..#x",
                                               ".\t.",
                                               "..\x19",
                                               ".?",
                                               "?x",
                                               "%2e%2e",
                                               ".%2e",
                                               "%2E.",
                                               "%2e%2e%2fsecret",
                                               "..\\x",
                                               "%2e%2e%5cx",
                                               "%2e%2e?x",
                                               "#x",
                                               "a%2f..%2f..%2fx",
                                               "%2e%2e%2f%2e%2e%2fetc%2fpasswd"};
    std::string manifest;
    for (const auto& name : escaping) {
        manifest += name + "\n";
    }
    // Names that stay inside the folder, however they are written.
    manifest += "tool\na%2f..%2ftool\n";
    server_.handle("/dist/manifest", raw(head("") + manifest));
    server_.handle("/dist/tool", raw(head("Content-Length: 19\r\n") + kBody));
    server_.handle("/dist/a%2f..%2ftool", raw(head("Content-Length: 19\r\n") + kBody));
    config_ =
        ServerConfig{server_.base_url() + "dist/", testing::read_file(TEST_PKI_DIR "/ca.pem")};
    GuardedShared shared;
    Repaint repaint;
    run(shared, repaint, config_);
    const Shared result = shared.with_lock([](const Shared& s) { return s; });

    ASSERT_EQ(result.items.size(), escaping.size() + 2);
    for (std::size_t i = 0; i < escaping.size(); ++i) {
        const auto* failed = std::get_if<status::Failed>(&result.items[i].status);
        ASSERT_NE(failed, nullptr) << escaping[i];
        EXPECT_TRUE(
            failed->message.ends_with(": Bad URL: the name leads out of the program folder"))
            << failed->message;
        for (const char byte : failed->message) {
            EXPECT_GE(static_cast<unsigned char>(byte), 0x20) << failed->message;
        }
    }
    EXPECT_EQ(result.items[escaping.size()].status, Status{status::Installed{}});
    EXPECT_EQ(result.items[escaping.size() + 1].status, Status{status::Installed{}});
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) {
        targets.push_back(request.method + " " + request.target);
    }
    EXPECT_EQ(targets,
              (std::vector<std::string>{"GET /dist/manifest", "HEAD /dist/tool", "GET /dist/tool",
                                        "HEAD /dist/a%2f..%2ftool", "GET /dist/a%2f..%2ftool"}));
}

// A Location with no text at all names the URL it came from.
TEST_F(Hostile, EmptyLocationResolvesToTheCurrentUrl) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    const Shared result = run_with([calls](Exchange& exchange) {
        if ((*calls)++ == 0) {
            exchange.send(
                "HTTP/1.1 307 Temporary Redirect\r\nLocation:\r\nContent-Length: 0\r\n\r\n");
        } else {
            exchange.respond(200, {}, kBody);
        }
    });
    EXPECT_EQ(result.items.at(0).status, Status{status::Installed{}});
    EXPECT_EQ(*calls, 2);
    const auto requests = server_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 1].target, "/tool");
    EXPECT_EQ(requests[requests.size() - 2].target, "/tool");
}

// A state file that never ends is no regular file: unusable, not a reason to die; the rewrite
// leaves it and the link alone.
TEST_F(Hostile, StateLinkedToAnEndlessDeviceIsIgnored) {
    fs::remove(folder() / "state");
    fs::create_symlink("/dev/zero", folder() / "state");
    const Shared result = run_with(raw(head("Content-Length: 19\r\n") + kBody));
    EXPECT_EQ(result.phase, Phase{phase::Done{}});
    EXPECT_EQ(result.items.at(0).status, Status{status::Installed{}});
    EXPECT_EQ(read_all(folder() / "tool"), kBody);
    EXPECT_TRUE(fs::is_symlink(folder() / "state"));
}

}  // namespace
}  // namespace installer
