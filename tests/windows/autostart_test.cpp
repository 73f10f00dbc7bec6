// Auto-start against the registry of the Wine prefix's user. Run with --enable-autostart, the
// executable registers itself and exits: the path-with-spaces case runs a copy of it that way.
#include "autostart/autostart.hpp"

#include "platform/windows_text.hpp"
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::autostart {
namespace {

namespace fs = std::filesystem;

// Key and value name have to match what the code under test uses; otherwise the fixture would
// clear and inspect a different value.
constexpr wchar_t k_run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t k_value_name[] = L"KorvelPOS";

// Keeps the raw bytes, so comparisons also cover the type and the terminating NUL.
struct RegValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Direct access to the Run key, beside the code under test.
class RunKey {
public:
    // The key is opened once and the handle kept, so it still refers to the real Run key while a
    // test has HKEY_CURRENT_USER mapped elsewhere.
    RunKey() { EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, k_run_key, 0, KEY_ALL_ACCESS, &m_key), ERROR_SUCCESS); }
    ~RunKey() { RegCloseKey(m_key); }
    // A copy would close the same handle a second time.
    RunKey(const RunKey&) = delete;
    RunKey& operator=(const RunKey&) = delete;

    std::optional<RegValue> read() const {
        RegValue value;
        DWORD size = 0;
        // Queries twice: without a buffer to learn the size, then again to fetch the bytes. A
        // missing value gives an empty optional, while a value without data gives a result with no
        // bytes.
        if (RegQueryValueExW(m_key, k_value_name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) return {};
        value.data.resize(size);
        if (RegQueryValueExW(m_key, k_value_name, nullptr, &value.type, value.data.data(), &size) != ERROR_SUCCESS) {
            return {};
        }
        value.data.resize(size);
        return value;
    }
    void write(DWORD type, std::vector<BYTE> data) {
        ASSERT_EQ(RegSetValueExW(m_key, k_value_name, 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }
    // The result is ignored because the value is usually absent when a test starts.
    void remove() { RegDeleteValueW(m_key, k_value_name); }
    // Counts the values of other programs too, so it is only meaningful when compared with an
    // earlier count.
    DWORD value_count() const {
        DWORD count = 0;
        RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                         nullptr);
        return count;
    }

private:
    HKEY m_key = nullptr;
};

// REG_SZ bytes of a text with its terminating NUL.
std::vector<BYTE> reg_sz(const std::wstring& text) {
    auto bytes = reinterpret_cast<const BYTE*>(text.c_str());
    // The size is in bytes and includes the NUL that c_str() guarantees: L"ab" gives 3 characters,
    // or 6 bytes. A text that already ends in a NUL therefore gets the double NUL of a
    // REG_MULTI_SZ.
    return {bytes, bytes + (text.size() + 1) * sizeof(wchar_t)};
}

std::wstring module_path() {
    std::wstring path(32768, L'\0');
    // The call returns the length without the terminating NUL, and the buffer is cut to that.
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

class Autostart : public testing::Test {
protected:
    RunKey run_key;

    // Clearing before as well as after means that a value left by an interrupted run cannot affect
    // the first check.
    void SetUp() override { run_key.remove(); }
    void TearDown() override { run_key.remove(); }

    // What `action` logs at INFO. spdlog's Windows sink holds the stream's handle, so the
    // loggers are installed inside the capture and again after it.
    template <class F>
    std::string logged(F action) {
        testing::internal::CaptureStderr();
        log::install("korvel_pos::autostart=info");
        action();
        auto text = testing::internal::GetCapturedStderr();
        log::install(nullptr);
        // The sink ends lines with CR LF; GoogleTest reads the capture back in text mode.
        std::erase(text, '\r');
        return text;
    }
};

TEST_F(Autostart, RoundTrip) {
    EXPECT_FALSE(is_autostart_enabled());
    // Disabling is expected to succeed and to log its line even when there is no value to delete.
    auto line = logged([] { EXPECT_TRUE(set_autostart(false)) << "disabling when never enabled"; });
    EXPECT_TRUE(line.ends_with(" INFO korvel_pos::autostart: Auto-start disabled\n")) << line;

    const auto exe = module_path();
    const auto values_before = run_key.value_count();
    for (int round = 0; round < 2; ++round) {  // enabling twice leaves one value
        line = logged([] {
            auto done = set_autostart(true);
            EXPECT_TRUE(done) << done.error();
        });
        EXPECT_TRUE(line.ends_with(" INFO korvel_pos::autostart: Auto-start enabled: " + platform::to_utf8(exe) + "\n"))
            << line;
        auto value = run_key.read();
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
        // The path is stored inside quotation marks, so that spaces in it do not split the
        // command.
        EXPECT_EQ(value->data, reg_sz(L"\"" + exe + L"\""));
        EXPECT_EQ(run_key.value_count(), values_before + 1);
        EXPECT_TRUE(is_autostart_enabled());
    }

    line = logged([] { EXPECT_TRUE(set_autostart(false)); });
    EXPECT_TRUE(line.ends_with(" INFO korvel_pos::autostart: Auto-start disabled\n")) << line;
    EXPECT_FALSE(run_key.read());
    EXPECT_FALSE(is_autostart_enabled());
    EXPECT_EQ(run_key.value_count(), values_before);
}

TEST_F(Autostart, QueryGoesByValueType) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
        bool enabled;
    };
    // Any string type counts as enabled, whatever it contains, even nothing. The REG_BINARY row
    // holds the bytes of a quote and a C in UTF-16 and still counts as disabled, so the type
    // decides and not the content. The REG_MULTI_SZ text needs its explicit length of 4, because
    // it would otherwise end at the first NUL.
    const Case cases[] = {
        {"REG_SZ", REG_SZ, reg_sz(L"\"C:\\elsewhere\\korvel-pos.exe\""), true},  // not compared with this exe
        {"REG_EXPAND_SZ", REG_EXPAND_SZ, reg_sz(L"%ProgramFiles%\\korvel-pos.exe"), true},
        {"REG_MULTI_SZ", REG_MULTI_SZ, reg_sz(std::wstring(L"a\0b\0", 4)), true},
        {"empty REG_SZ", REG_SZ, {}, true},
        {"REG_DWORD", REG_DWORD, {1, 0, 0, 0}, false},
        {"REG_QWORD", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
        {"REG_BINARY", REG_BINARY, {'"', 0, 'C', 0}, false},
        {"REG_NONE", REG_NONE, {}, false},
    };
    for (const auto& c : cases) {
        run_key.write(c.type, c.data);
        EXPECT_EQ(is_autostart_enabled(), c.enabled) << c.name;
        // Enabling replaces whatever was there with the program's own REG_SZ value.
        ASSERT_TRUE(set_autostart(true)) << c.name;
        auto value = run_key.read();
        ASSERT_TRUE(value) << c.name;
        EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ)) << c.name;
        EXPECT_EQ(value->data, reg_sz(L"\"" + module_path() + L"\"")) << c.name;
    }
}

TEST_F(Autostart, PathWithSpacesStaysWholeInTheQuotes) {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    // The folder name combines spaces with characters outside ASCII, so quoting and wide text are
    // tested together.
    auto folder = fs::path(temp) / L"Korvel POS test \u00E9 \u20AC";
    fs::create_directories(folder);
    auto copy = folder / L"korvel pos probe.exe";
    fs::copy_file(module_path(), copy, fs::copy_options::overwrite_existing);

    // CreateProcessW may write to the command line, so it is given a modifiable string.
    std::wstring command = L"\"" + copy.wstring() + L"\" --enable-autostart";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    // The wait is limited to a minute. If the copy is still running then, the exit code read is
    // the non-zero "still active" value and the check below fails.
    WaitForSingleObject(process.hProcess, 60000);
    DWORD exit_code = 1;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exit_code, 0u);

    auto value = run_key.read();
    ASSERT_TRUE(value);
    // The copy must have registered its own path, not that of the executable which started it.
    EXPECT_EQ(value->data, reg_sz(L"\"" + copy.wstring() + L"\""));
    EXPECT_TRUE(is_autostart_enabled());
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    fs::remove_all(folder, ignored);
}

// HKEY_CURRENT_USER mapped onto an empty key: there is no Run key to open.
TEST_F(Autostart, RunKeyThatCannotBeOpened) {
    HKEY empty = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Korvel test empty root", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &empty, nullptr),
              ERROR_SUCCESS);
    // The mapping applies to the whole process. The results are therefore collected first and the
    // mapping undone before any assertion can leave the test.
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, empty), ERROR_SUCCESS);
    auto enabled = set_autostart(true);
    auto disabled = set_autostart(false);
    bool queried = is_autostart_enabled();
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(empty);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Korvel test empty root");

    const auto expected = "Registry open failed: " + platform::win32_error(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), expected);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(), expected);
    // The query has no way to report an error, so a key that cannot be opened reads as disabled.
    EXPECT_FALSE(queried);
}

}  // namespace
}  // namespace korvel::autostart

int main(int argc, char** argv) {
    // Handled before GoogleTest sees the arguments, so a copy started this way runs no tests and
    // cannot start further copies.
    if (argc == 2 && std::string_view(argv[1]) == "--enable-autostart") {
        return korvel::autostart::set_autostart(true) ? 0 : 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
