/*
 * Gathers the logs and settings into zip entries and writes them as one file. support_entries
 * takes a snapshot of the state, renders the settings, then reads each log once, both to keep it
 * whole and to pick its job lines. write_support_file packs the entries in memory and puts them in
 * place through a partial file and a rename.
 */
#include "app/support_file.hpp"

#include "app/log_target.hpp"
#include "runtime/text.hpp"
#include "state/product.hpp"

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>

namespace korvel::app {
namespace {

constexpr size_t k_job_lines = 50;

// A file that cannot be opened gives an empty string. Binary mode keeps the bytes as they are on
// disk.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// An empty what would match at every position and never end, hence the return. The search resumes
// after the inserted text: "ab" to "[ab]" in "xab" matches at 1 and goes on at 5, so the new "ab"
// is not matched again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// The log files oldest first: korvel-pos.4.log ... korvel-pos.1.log, korvel-pos.log.
std::vector<std::filesystem::path> log_files() {
    std::vector<std::filesystem::path> files;
    // A higher number is an older file, and missing numbers are skipped. support_entries relies on
    // this order to keep the latest job lines.
    for (int i = 9; i >= 1; --i) {
        auto path = log_folder() / ("korvel-pos." + std::to_string(i) + ".log");
        if (std::filesystem::exists(path)) files.push_back(path);
    }
    if (auto path = log_folder() / "korvel-pos.log"; std::filesystem::exists(path)) files.push_back(path);
    return files;
}

// Marks match anywhere in the line, and case and spaces count: "Receipt 12" matches "Receipt ",
// "Receipts" does not. A reworded log text needs its mark changed here too.
bool is_job_line(std::string_view line) {
    for (std::string_view mark : {"Print receipt: ", "Receipt ", "Sent ", "Print failed", "Test receipt", "Test print",
                                  "Cash drawer", "Code page chart"}) {
        if (line.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

// A new secret setting must have one of these words, in lower case, in its key, or settings_text
// prints its value.
bool is_secret_key(std::string_view key) {
    for (std::string_view word : {"token", "secret", "password"}) {
        if (key.find(word) != std::string_view::npos) return true;
    }
    return false;
}

std::string settings_text(const AppState& state, const db::DbHandle& db) {
    std::ostringstream out;
    out << "paired = " << (state.auth_token ? "yes" : "no") << '\n';
    out << "shop_id = " << state.shop_id.value_or("") << '\n';
    out << "pos_url = " << state.pos_url << " (" << state.pos_url_source << ")\n";
    out << "cloud_url = " << state.cloud_api_url << " (" << state.cloud_api_url_source << ")\n";
    out << "printer.connection_type = " << state.printer_config.connection_type << '\n';
    out << "printer.address = " << state.printer_config.printer_address.value_or("") << '\n';
    out << "printer.paper_width = " << state.printer_config.paper_width << '\n';
    if (!db) {
        out << "(the database did not open)\n";
        return out.str();
    }
    // Both the use of the connection and the load inside it can fail, hence the two tests below.
    auto rows = db->with_connection([](db::Connection& c) { return db::load_all_settings(c); });
    if (!rows || !*rows) {
        out << "(the settings could not be read)\n";
        return out.str();
    }
    out << "\n[settings]\n";
    for (const auto& [key, value] : **rows) out << key << " = " << (is_secret_key(key) ? "(hidden)" : value) << '\n';
    return out.str();
}

}  // namespace

std::vector<zip::Entry> support_entries(const SharedState& shared, const db::DbHandle& db) {
    // One snapshot serves settings.txt and the token's removal, so both see the same pairing.
    auto state = shared->snapshot();
    std::vector<zip::Entry> entries;
    entries.push_back({"version.txt", "korvel-pos " + std::string(k_version) + "\n"});
    entries.push_back({"settings.txt", settings_text(state, db)});
    std::deque<std::string> jobs;
    std::vector<zip::Entry> logs;
    for (const auto& path : log_files()) {
        auto text = read_file(path);
        // Done before the lines are split, so that jobs.txt is drawn from the replaced text as
        // well.
        if (state.auth_token) replace_all(text, *state.auth_token, "[token removed]");
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!is_job_line(line)) continue;
            jobs.push_back(line);
            // Drops the oldest line across all files: of 120 job lines, 71 to 120 remain.
            if (jobs.size() > k_job_lines) jobs.pop_front();
        }
        // The stream has its own copy of the text, so it can be moved here.
        logs.push_back({"logs/" + path.filename().string(), std::move(text)});
    }
    std::string job_text;
    for (const auto& line : jobs) job_text += line + '\n';
    entries.push_back({"jobs.txt", std::move(job_text)});
    std::move(logs.begin(), logs.end(), std::back_inserter(entries));
    return entries;
}

Result<std::string> write_support_file(const SharedState& state, const db::DbHandle& db, const std::string& path) {
    auto bytes = zip::archive(support_entries(state, db));
    // The partial file lies in the target's folder, so the rename stays within one file system.
    const auto target = text::path_from_utf8(path), partial = text::path_from_utf8(path + ".partial");
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        // The flush brings out write errors still held in the buffer before the rename. The
        // block's end closes the file, which Windows needs before renaming it.
        if (!file || !file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !file.flush()) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return fail("Support file not written: cannot write " + path);
        }
    }
    std::error_code ec;
    std::filesystem::rename(partial, target, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        return fail("Support file not written: " + ec.message());
    }
    log::info(k_log, "Support file written to {}", path);
    return "Support file written to " + path;
}

}  // namespace korvel::app
