// Logging: one named logger per module target, lines on standard error as
//   <UTC time RFC 3339 with ms> <LEVEL> <target>: <message>
// The level filter is read once from KORVEL_LOG by install(): "info", "error", or
// "target=level" pairs joined by ","; a target rule also covers its sub-targets
// ("korvel_pos=info" covers "korvel_pos::tray"). Errors only by default.
// Thread-safe after install(); logging before install() goes nowhere.
#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace korvel::log {

enum class Target { app, tray, http_server, routes, thermal, database, sync, autostart };

std::string_view name(Target target);

// Installs the loggers with the filter text (KORVEL_LOG's value, or null for the default).
void install(const char* filter);
void install_from_environment();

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
