// A fresh HOME with its own XDG data and config folders for the life of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvel {

struct TempHome {
    std::filesystem::path root, data, config;

    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
        root = mkdtemp(pattern.data());
        data = root / "data";
        config = root / "config";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(config);
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
};

}  // namespace korvel
