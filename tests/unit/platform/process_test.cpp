// The process layer, compiled for Linux here and for Windows in tests/windows.
#include "platform/process.hpp"
#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvel::platform {
namespace {

#ifdef _WIN32
// Both names must exist on every machine that runs the tests; kernel32.dll is part of each Windows
// process.
constexpr const char* k_system_library = "kernel32.dll";
constexpr const char* k_system_symbol = "GetTickCount";
#else
constexpr const char* k_system_library = "libc.so.6";
constexpr const char* k_system_symbol = "strlen";
#endif

TEST(Process, ExecutablePathIsThisTestProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->is_absolute()) << path->string();
    EXPECT_TRUE(std::filesystem::is_regular_file(*path)) << path->string();
    // Ties the test to the name of its binary: renaming the program so that it lacks "platform"
    // fails here.
    EXPECT_NE(path->filename().string().find("platform"), std::string::npos) << path->string();
}

TEST(Process, AStopRequestedFromAnotherThreadEndsTheWait) {
    install_stop_handlers();
    // The stop may arrive before the wait below begins. It must be remembered until then, or the
    // test would hang.
    std::thread stopper([] { request_stop(); });
    wait_for_stop();  // returns only once the stop has come
    stopper.join();
}

TEST(SharedLibrary, LoadsASystemLibraryAndFindsItsSymbols) {
    auto library = load_library(k_system_library);
    ASSERT_TRUE(library) << library.error();
    EXPECT_NE(find_symbol(*library, k_system_symbol), nullptr);
    // A missing symbol is reported as a null pointer, not as an error text.
    EXPECT_EQ(find_symbol(*library, "korvel_no_such_symbol"), nullptr);
}

TEST(SharedLibrary, AMissingLibraryNamesTheCause) {
    auto library = load_library("korvel-no-such-library.so.9");
    ASSERT_FALSE(library);
    // Only the library's name is looked for, since the rest of the message differs between
    // systems.
    EXPECT_NE(library.error().find("korvel-no-such-library"), std::string::npos) << library.error();
}

}  // namespace
}  // namespace korvel::platform
