/*
 * Builds the AppState and the database handle that the program starts with, and sets up its log.
 * start_up fills the state in two passes: first with what needs no store, then, if the database
 * opens, with the stored settings and pairing. A store that does not open does not end the start:
 * the first pass stands and the error travels in Started. The state stays a local until the end,
 * when it is moved into the shared object.
 */
#include "app/startup.hpp"

#include "platform/file_mode.hpp"
#include "app/settings.hpp"
#include "commands/allowed_hosts.hpp"
#include "database/receipt_store.hpp"
#include "platform/data_folder.hpp"
#include "platform/lan_address.hpp"
#include "app/log_target.hpp"
#include "database/log_target.hpp"
#include "runtime/text.hpp"

#include <cstdlib>
#include <filesystem>

namespace korvel::app {

// fallback must not be null, since a std::string is made from it. The value is copied, so a later
// change of the environment does not reach the caller.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return fallback;
    return value;
}

namespace {

// The store's folder and files, and the token's key, for this user alone: tightened when
// another account could read them (an older build, or a umask that lets others read).
void keep_store_files_private() {
    auto file = db::database_path();
    std::error_code ignored;
    // True only when a folder was created; an existing one gives false, so a change to its mode is
    // reported below.
    const bool made = std::filesystem::create_directories(file.parent_path(), ignored);
    auto report = [](const std::optional<std::string>& change) {
        if (change) log::info(db::k_log, "{}", *change);
    };
    // A folder made just now got the umask's mode: set, not reported.
    auto folder = platform::keep_private(file.parent_path(), platform::FileKind::folder);
    if (!made) report(folder);
    // Recent writes can sit in SQLite's -wal file before they reach the database, so it must be as
    // private. Each pass starts from a fresh copy of the path, so the suffixes do not add up.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto companion = file;
        companion += suffix;
        report(platform::keep_private(companion, platform::FileKind::file));
    }
    platform::create_private_file(file);
    if (auto key = platform::token_key_file()) {
        report(platform::keep_private(key->parent_path(), platform::FileKind::folder));
        report(platform::keep_private(*key, platform::FileKind::file));
    }
}

}  // namespace

std::filesystem::path log_folder() { return platform::user_data_folder() / "korvel-pos" / "logs"; }

#ifdef KORVEL_TEST_SWITCHES
// A constant, not an #ifdef around the code, so that the branch in start_logging is compiled and
// checked in both builds.
constexpr bool k_test_switches = true;
#else
constexpr bool k_test_switches = false;
#endif

void start_logging() {
    log::LogFile file{log_folder() / "korvel-pos.log"};
    // Test builds only: a small file, so that a test can see it rotate.
    if constexpr (k_test_switches) {
        if (const char* size = std::getenv("KORVEL_TEST_LOG_FILE_SIZE"))
            file.max_size = std::strtoul(size, nullptr, 10);
    }
    // An empty text means success; a failure is logged and the start goes on.
    auto opened = log::install_from_environment(file);
    if (!opened.empty()) log::error(k_log, "Log file {} not opened: {}", file.path.string(), opened);
}

Started start_up() {
    AppState state;
    state.local_ip = platform::discover_lan_address();
    (void)fleet_defaults();
    auto apply_addresses = [&](const ResolvedAddress& pos, const ResolvedAddress& cloud) {
        state.pos_url = pos.value;
        state.pos_url_source = pos.source;
        state.cloud_api_url = cloud.value;
        state.cloud_api_url_source = cloud.source;
    };
    // No stored value yet: these come from the environment, the fleet or the built-in defaults,
    // and stay if the store does not open.
    apply_addresses(resolve_address(Address::pos, std::nullopt, fleet_defaults()),
                    resolve_address(Address::cloud, std::nullopt, fleet_defaults()));

    Started started;
    // Before the open, so that the folder and the modes are dealt with before SQLite touches the
    // files.
    keep_store_files_private();
    auto connection = db::open_database();
    if (!connection) {
        log::error(k_log, "Failed to initialize database: {}", connection.error());
        started.db_error = connection.error();
        // No store, but a place for one: a repaired store reaches every holder of the handle.
        started.db = std::make_shared<db::Database>(connection.error());
    } else {
        log::info(k_log, "SQLite database initialized");
        started.db = std::make_shared<db::Database>(std::move(*connection));
        bool loaded_pairing = false;
        (void)started.db->with_connection([&](db::Connection& c) {
            if (auto config = db::load_printer_config(c)) state.printer_config = std::move(*config);
            state.printer_settings = db::load_printer_settings(c);
            state.serial_settings = db::load_serial_settings(c);
            commands::apply_allowed_hosts(state, db::load_allowed_host_names(c));
            state.receipt_settings = std::make_shared<const printer::ReceiptSettings>(db::load_receipt_settings(c));
            state.lan_access = db::load_lan_access(c);
            apply_addresses(load_address(Address::pos, c), load_address(Address::cloud, c));
            // A failed read or an absent setting leaves first_start true.
            if (auto first = db::load_setting(c, k_first_started_key); first && *first) started.first_start = false;
            if (auto pairing = db::load_pairing(c)) {
                state.auth_token = std::move(pairing->token);
                state.shop_id = std::move(pairing->shop_id);
                loaded_pairing = true;
            }
        });
        if (loaded_pairing) log::info(k_log, "Loaded saved pairing");
    }
    // Copied before the next line moves state away.
    started.pos_url = state.pos_url;
    started.state = std::make_shared<Shared<AppState>>(std::move(state));
    return started;
}

}  // namespace korvel::app
