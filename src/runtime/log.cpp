/*
 * Gives each log target its own spdlog logger, writing to stderr at a level taken from a filter
 * text and, when a log file is set, also to one rotating file shared by all targets. Installing
 * parses the filter, opens the file and stores both as the global state; loggers are then built
 * from that state on the first lookup of their target and kept for later lookups. A lookup before
 * any install yields a logger that discards everything. One mutex guards the stored state and the
 * list of loggers.
 */
#include "runtime/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::log {
namespace {

// spdlog's %l is lower case; the line format wants ERROR / INFO.
class UpperLevel final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // Indexed by spdlog's level number, so the order must stay that of its enum, trace = 0 to
        // off = 6.
        static constexpr std::array<std::string_view, 7> names = {"TRACE", "DEBUG",    "INFO", "WARN",
                                                                  "ERROR", "CRITICAL", "OFF"};
        auto text = names[static_cast<size_t>(msg.level)];
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

struct Rule {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
};

// Splits at commas, then at the first "=": "info,thermal=debug" gives a global info rule and a
// debug rule for "thermal". Spaces are not trimmed, and an empty item is dropped like an unknown
// level.
std::vector<Rule> parse_filter(std::string_view text) {
    std::vector<Rule> rules;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        auto eq = item.find('=');
        auto target = eq == std::string_view::npos ? std::string_view{} : item.substr(0, eq);
        auto level_text = eq == std::string_view::npos ? item : item.substr(eq + 1);
        auto level = spdlog::level::from_str(std::string(level_text));
        // from_str answers "off" for any unknown word; only a real "off" may switch a target off.
        if (level == spdlog::level::off && level_text != "off") continue;
        rules.push_back({std::string(target), level});
    }
    return rules;
}

// The most specific rule wins: an exact target, then the longest parent target, then the global level.
spdlog::level::level_enum level_for(std::string_view target, const std::vector<Rule>& rules) {
    auto level = spdlog::level::err;
    size_t best = 0;
    for (const auto& rule : rules) {
        if (rule.target.empty()) {
            // A global rule counts only while no target rule has matched, so its position in the
            // filter doesn't matter.
            if (best == 0) level = rule.level;
            continue;
        }
        // The "::" check keeps a rule for "print" from covering "printer", while "printer" does
        // cover "printer::usb".
        bool covers = target == rule.target ||
                      (target.starts_with(rule.target) && target.substr(rule.target.size()).starts_with("::"));
        // With >=, the later of two rules for the same target wins.
        if (covers && rule.target.size() >= best) {
            best = rule.target.size();
            level = rule.level;
        }
    }
    return level;
}

auto line_format() {
    // "\n" also on Windows, where spdlog would end lines with "\r\n": the same log bytes everywhere.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // The flag must be registered before the pattern that uses it is compiled.
    formatter->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %* %n: %v");
    return formatter;
}

struct Installed {
    std::vector<Rule> rules;
    std::shared_ptr<spdlog::sinks::sink> file_sink;  // null without a log file
};

std::mutex g_mutex;
std::optional<Installed> g_installed;                    // guarded by g_mutex
std::vector<std::shared_ptr<spdlog::logger>> g_loggers;  // guarded by g_mutex; one per target

std::shared_ptr<spdlog::logger> make_logger(std::string_view name, const Installed& installed) {
    // Each target has its own stderr level, so each has its own stderr sink.
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_formatter(line_format());
    auto stderr_level = level_for(name, installed.rules);
    stderr_sink->set_level(stderr_level);
    auto logger = std::make_shared<spdlog::logger>(std::string(name), stderr_sink);
    auto level = stderr_level;
    if (installed.file_sink) {
        logger->sinks().push_back(installed.file_sink);
        // The logger drops messages before its sinks see them, so it must pass the lower of both
        // levels. With stderr at error, info still reaches the file and the stderr sink filters it
        // out; with stderr at debug, the file sink holds back debug.
        level = std::min(level, spdlog::level::info);
    }
    logger->set_level(level);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

}  // namespace

std::string install(const char* filter, const std::optional<LogFile>& file) {
    Installed installed;
    std::string file_error;
    if (file) {
        try {
            std::error_code ignored;
            // An error here is ignored because a directory that is really unusable makes opening
            // the file throw below.
            std::filesystem::create_directories(file->path.parent_path(), ignored);
            // spdlog's count leaves out the file being written: 5 becomes 4 rotated files plus the
            // current one.
            installed.file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                file->path.string(), file->max_size, file->max_files > 1 ? file->max_files - 1 : 1);
            installed.file_sink->set_formatter(line_format());
            installed.file_sink->set_level(spdlog::level::info);
        } catch (const std::exception& e) {
            // A file that can't be opened doesn't stop the install: stderr logging goes on and the
            // caller gets the cause; an empty result means no file error.
            file_error = e.what();
            installed.file_sink.reset();
        }
    }
    installed.rules = parse_filter(filter ? filter : "");
    std::lock_guard guard(g_mutex);
    // Cached loggers carry the old levels and file sink, so they are dropped and rebuilt on their
    // next lookup.
    g_loggers.clear();
    g_installed = std::move(installed);
    return file_error;
}

std::string install_from_environment(const std::optional<LogFile>& file) {
    return install(std::getenv("KORVEL_LOG"), file);
}

spdlog::logger& get(Target target) {
    static auto null_logger = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
    std::lock_guard guard(g_mutex);
    if (!g_installed) return *null_logger;
    for (const auto& logger : g_loggers) {
        if (logger->name() == target.name) return *logger;
    }
    // The list owns the logger; its growth moves only the pointers, so references handed out
    // earlier hold until the next install clears the list.
    return *g_loggers.emplace_back(make_logger(target.name, *g_installed));
}

}  // namespace korvel::log
