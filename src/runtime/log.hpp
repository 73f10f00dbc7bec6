// Logging: one named logger per target, lines on standard error as
//   <UTC time RFC 3339 with ms> <LEVEL> <target>: <message>
// Each module names its own targets (a constant in its log_target.hpp); the logger of a
// target is made at its first line.
// The level filter is read once from KORVEL_LOG by install(): "info", "error", or
// "target=level" pairs joined by ","; a target rule also covers its sub-targets
// ("korvel_pos=info" covers "korvel_pos::tray"). Errors only by default.
// With a log file, every line at INFO and above also goes to the file, which rotates:
// at max_size bytes it becomes "<name>.1<ext>" (the older ones move up) and at most
// max_files files are kept. The standard error stream keeps its own filter.
// Thread-safe after install(); logging before install() goes nowhere.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace korvel::log {

// A target: the name its lines carry, which the filter's rules match
// ("korvel_pos::printer::thermal"; "::" separates a target from its parent).
struct Target {
    std::string_view name;
};

struct LogFile {
    std::filesystem::path path;
    size_t max_size = 1024 * 1024;
    size_t max_files = 5;
};

// Installs the loggers with the filter text (KORVEL_LOG's value, or null for the default)
// and, when given, the log file. A file that cannot be opened is left out; the reason
// is the answer (empty when it opened).
std::string install(const char* filter, const std::optional<LogFile>& file = std::nullopt);
std::string install_from_environment(const std::optional<LogFile>& file = std::nullopt);

spdlog::logger& get(Target target);

template <class... Args>
void info(Target target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
    get(target).info(fmt, std::forward<Args>(args)...);
}

template <class... Args>
void error(Target target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
    get(target).error(fmt, std::forward<Args>(args)...);
}

}  // namespace korvel::log
