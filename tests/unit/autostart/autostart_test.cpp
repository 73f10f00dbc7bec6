#include "autostart/autostart.hpp"

#include "runtime/log.hpp"
#include "temp_home.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

extern char** environ;

namespace korvel::autostart {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a program with the test's environment; its exit status, or -1.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Autostart : public testing::Test {
protected:
    TempHome home;
    fs::path entry = home.config / "autostart" / "korvel-pos.desktop";
    std::string exe = fs::read_symlink("/proc/self/exe").string();

    // The INFO lines that `action` logs.
    template <class F>
    std::string logged(F action) {
        log::install("korvel_pos::autostart=info");
        testing::internal::CaptureStderr();
        action();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Autostart, RoundTrip) {
    EXPECT_FALSE(is_autostart_enabled());

    auto line = logged([] { EXPECT_TRUE(set_autostart(false)) << "disabling when never enabled"; });
    EXPECT_TRUE(line.ends_with(" INFO korvel_pos::autostart: Auto-start disabled\n")) << line;
    EXPECT_FALSE(fs::exists(entry.parent_path())) << "disabling creates nothing";

    for (int round = 0; round < 2; ++round) {  // enabling twice leaves one entry, the same
        line = logged([] {
            auto done = set_autostart(true);
            EXPECT_TRUE(done) << done.error();
        });
        EXPECT_TRUE(line.ends_with(" INFO korvel_pos::autostart: Auto-start enabled: " + exe + "\n")) << line;
        EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Korvel POS\nExec=\"" + exe + "\"\n");
        EXPECT_TRUE(is_autostart_enabled());
        auto files = std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator());
        EXPECT_EQ(files, 1) << "no temporary file left behind";
    }

    EXPECT_TRUE(set_autostart(false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(is_autostart_enabled());
}

TEST_F(Autostart, HiddenEntryIsOffUntilEnabled) {
    write_file(entry, "[Desktop Entry]\nType=Application\nName=Korvel POS\nExec=\"" + exe + "\"\nHidden=true\n");
    EXPECT_FALSE(is_autostart_enabled());
    ASSERT_TRUE(set_autostart(true));
    EXPECT_TRUE(is_autostart_enabled());
    EXPECT_EQ(read_file(entry).find("Hidden"), std::string::npos);
}

TEST_F(Autostart, EntryForAMovedExecutableStillCounts) {
    write_file(entry, "[Desktop Entry]\nType=Application\nName=Korvel POS\nExec=\"/gone/korvel-pos\"\n");
    EXPECT_TRUE(is_autostart_enabled());
}

TEST_F(Autostart, Failures) {
    // A directory where the entry belongs: it can be neither replaced nor removed.
    fs::create_directories(entry / "occupied");
    auto done = set_autostart(true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Registry write failed: Is a directory");
    done = set_autostart(false);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Registry write failed: Directory not empty");
    EXPECT_FALSE(is_autostart_enabled());
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1)
        << "the failed write leaves no temporary file";

    // A configuration folder that is a file: the autostart folder cannot be created.
    fs::remove_all(home.config);
    write_file(home.config, "not a folder");
    done = set_autostart(true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Registry open failed: Not a directory");
    EXPECT_FALSE(is_autostart_enabled());
}

// The entry that the program writes for itself, checked by desktop-file-validate and read and
// started by GLib (the reader of most session managers), from a path full of characters that the
// entry syntax must quote or escape. No "%" here: GLib looks for the program before it expands
// "%%", so it cannot start a path holding one at all (the written form is checked in
// desktop_entry_test.cpp).
TEST_F(Autostart, LauncherStartsTheExactPath) {
    auto folder = home.root / "Korvel POS \"till\" $HOME `id` back\\slash 'one';&#=\xC3\xA9\ttab\nline";
    auto probe = folder / "korvel probe";
    fs::create_directories(folder);
    fs::copy_file(KORVEL_AUTOSTART_PROBE, probe);
    ASSERT_EQ(run({probe.string(), "enable"}), 0);
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(run({"desktop-file-validate", entry.string()}), 0) << read_file(entry);

    auto mark = home.root / "launched";
    // No session bus for GLib to announce the launch on (and none to start for it).
    struct NoBus {
        explicit NoBus(const fs::path& nowhere) {
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.string()).c_str(), 1);
        }
        ~NoBus() { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
    } no_bus(home.root / "no-bus");
    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(app, nullptr) << "GLib refused the entry:\n" << read_file(entry);
    GAppLaunchContext* context = g_app_launch_context_new();
    g_app_launch_context_setenv(context, "KORVEL_PROBE_MARK", mark.c_str());
    GError* error = nullptr;
    bool launched = g_app_info_launch(G_APP_INFO(app), nullptr, context, &error);
    g_object_unref(context);
    g_object_unref(app);
    ASSERT_TRUE(launched) << (error ? error->message : "");
    for (int i = 0; i < 200 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(mark), probe.string());
}

}  // namespace
}  // namespace korvel::autostart
