// The README's first command as a newcomer runs it: `make demo` builds the demo's own installer
// and server, serves the sample programs and opens the window. Here the window is on Xvfb with
// a window manager, and the rows are read from an accessibility bus as a screen reader reads
// them. Only the port is the test's own, through the script's DEMO_PORT.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/a11y_bus.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kProject = INSTALLER_PROJECT_DIR;
const std::string kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Whether a process runs the executable at `path`.
bool runs_executable(const fs::path& path) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::error_code ignored;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ignored);
        if (!ignored && exe == path) {
            return true;
        }
    }
    return false;
}

// A script's whole process group (make, the script, the demo server, the window), killed when
// the test leaves by any path; on success the group has already ended. The command starts
// through setsid, so that its process id is the group's.
class ProcessGroup {
public:
    explicit ProcessGroup(const Child& leader) : id_(leader.pid()) {}
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    ~ProcessGroup() {
        if (id_ > 0) {
            ::kill(-id_, SIGKILL);
        }
    }

private:
    pid_t id_;
};

class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << x_.error();
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        ASSERT_TRUE(window_manager_.ok()) << window_manager_.error();
        ASSERT_NE(port_, 0);
    }

    // The application's tree, one object a line, once it holds every line of `expected` or
    // after `timeout`: the last reading either way.
    std::string tree_with(const std::vector<std::string>& expected,
                          std::chrono::seconds timeout) const {
        std::string last;
        const auto deadline = Clock::now() + timeout;
        do {
            auto tree = run_tool({"/usr/bin/python3", INSTALLER_ATSPI_CLIENT, "dump"},
                                 environment({{"AT_SPI_BUS_ADDRESS", bus_.address()},
                                              {"HOME", home_.str()},
                                              {"PATH", "/usr/bin:/bin"}}),
                                 60s);
            last = tree ? *tree : tree.error();
            bool all = static_cast<bool>(tree);
            for (const std::string& line : expected) {
                all = all && has_line(last, line);
            }
            if (all) {
                break;
            }
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < deadline);
        return last;
    }

    Xvfb x_;
    TempDir home_;
    AccessibilityBus bus_{x_.display()};
    WindowManager window_manager_{
        environment({{"DISPLAY", x_.display()}, {"HOME", home_.str()}, {"PATH", "/usr/bin:/bin"}})};
    std::uint16_t port_ = free_port();
};

TEST_F(Demo, MakeDemoInstallsEverySampleAndEndsWithStatusZeroWhenTheWindowIsClosed) {
    // The demo installs into a folder of the build tree; a newcomer starts without it.
    const fs::path folder = kProject / "build-demo/home/Bastelbox";
    fs::remove_all(folder);

    Child make({"setsid", "make", "-C", kProject.string(), "demo"},
               environment({{"DEMO_PORT", std::to_string(port_)},
                            {"DISPLAY", x_.display()},
                            {"AT_SPI_BUS_ADDRESS", bus_.address()},
                            {"HOME", home_.str()},
                            {"PATH", kPath}}));
    ASSERT_TRUE(make.started()) << make.error();
    const ProcessGroup group(make);

    // A fresh clone builds the demo first, which takes minutes on a small machine.
    std::optional<unsigned long> window;
    const auto built_by = Clock::now() + 20min;
    while (!window && make.running() && Clock::now() < built_by) {
        window = find_window(x_.display(), "Programm-Installer", 1s);
    }
    ASSERT_TRUE(window) << make.stdout_text() << make.stderr_text();

    const std::string base = "https://localhost:" + std::to_string(port_) + "/";
    const std::vector<std::string> rows = {
        "      list item | hallo ✓ installiert",
        "      list item | uhrzeit ✓ installiert",
        "      list item | wuerfel ✓ installiert",
        "      list item | großes Paket ✓ installiert",
        "      list item | zaehlen ✓ installiert",
        "      list item | fehlt ✗ " + base + "fehlt: status code 404",
        "    label | Fertig. Die Programme liegen in " + folder.string(),
    };
    const std::string tree = tree_with(rows, 120s);
    for (const std::string& row : rows) {
        EXPECT_TRUE(has_line(tree, row)) << "missing: " << row << "\nin:\n" << tree;
    }

    // Every sample whole and executable; the large one is generated by the server, so it shows
    // that it is whole by reaching its last line.
    EXPECT_EQ(entries(folder), (std::set<std::string>{"großes Paket", "hallo", "state", "uhrzeit",
                                                      "wuerfel", "zaehlen"}));
    for (const std::string name : {"hallo", "uhrzeit", "wuerfel", "zaehlen"}) {
        EXPECT_EQ(read_all(folder / name), read_all(kProject / "demo/programs" / name)) << name;
    }
    for (const std::string name : {"hallo", "uhrzeit", "wuerfel", "zaehlen", "großes Paket"}) {
        struct stat status {};
        ASSERT_EQ(::stat((folder / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, 0755u) << name;
    }
    EXPECT_GT(fs::file_size(folder / "großes Paket"), 12u * 1024 * 1024);
    auto large = run_tool({(folder / "großes Paket").string()}, environment({{"PATH", kPath}}));
    ASSERT_TRUE(large) << large.error();
    EXPECT_EQ(*large, "Das große Paket ist da.\n");

    ASSERT_TRUE(close_window(x_.display(), *window));
    EXPECT_EQ(make.wait(60s), 0) << make.stdout_text() << make.stderr_text();
    // The script stops its server on the way out.
    EXPECT_FALSE(runs_executable(kProject / "build-demo/demo-server"));
    EXPECT_FALSE(accepts_connections(port_));
    EXPECT_TRUE(port_is_free(port_));
}

// The README's pictures come from scripts/screenshot.sh, which runs the same demo in an X server
// of its own.
TEST(DemoScreenshots, TheScriptTakesBothPicturesOfTheDemo) {
    TempDir out;
    Child script({"setsid", "bash", (kProject / "scripts/screenshot.sh").string()},
                 environment({{"DEMO_PORT", std::to_string(free_port())},
                              {"SCREENSHOT_DIR", out.str()},
                              {"HOME", out.str()},
                              {"PATH", kPath}}));
    ASSERT_TRUE(script.started()) << script.error();
    const ProcessGroup group(script);
    ASSERT_EQ(script.wait(20min), 0) << script.stdout_text() << script.stderr_text();
    const std::string downloading = read_all(out.path() / "screenshot.png");
    const std::string done = read_all(out.path() / "screenshot-done.png");
    for (const std::string* picture : {&downloading, &done}) {
        EXPECT_TRUE(picture->starts_with("\x89PNG\r\n\x1a\n")) << picture->size();
        EXPECT_GT(picture->size(), 4096u);
    }
    // The window changed between the two: a bar moving, then the final text and button.
    EXPECT_NE(downloading, done);
}

}  // namespace
}  // namespace installer::testing
