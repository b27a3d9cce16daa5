// Runs the whole worker once, as whatever user starts it, and prints what the window would show:
//   run_worker [--fchmod-fails-with-eio | --folder-fsync-fails-with-eio] <base url> <roots PEM>
// With the first option, every fchmod of the process fails with EIO (a seccomp filter), as on a
// failing disk or a file system that refuses the change; with the second, every fsync of a
// folder does (fsync is defined here, over the C library's), while files still sync.
// Output: "uid\t<n>", then "phase\t<Loading|Failed|Installing|Done>[\t<message>]", then one
// "item\t<name>\t<status>[\t<message>]" line per program.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <cstdint>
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

// From here on, and in every thread started later, the fchmod system call fails with EIO.
bool fail_fchmod_with_eio() {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool folder_fsync_fails = false;

}  // namespace

// Takes the place of the C library's fsync for the worker linked into this tool.
extern "C" int fsync(int fd) {
    struct stat status {};
    if (folder_fsync_fails && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--fchmod-fails-with-eio") == 0) {
        if (!fail_fchmod_with_eio()) {
            std::fprintf(stderr, "run_worker: seccomp: %s\n", std::strerror(errno));
            return 2;
        }
        ++argv;
        --argc;
    }
    if (argc == 4 && std::strcmp(argv[1], "--folder-fsync-fails-with-eio") == 0) {
        folder_fsync_fails = true;
        ++argv;
        --argc;
    }
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: run_worker [--fchmod-fails-with-eio | --folder-fsync-fails-with-eio] "
                     "<base url> <roots pem>\n");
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
