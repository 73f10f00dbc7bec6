#include "app/startup.hpp"

#include "platform/lan_address.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

#include <cstdlib>

namespace korvel::app {

using log::Target;

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return fallback;
    return value;
}

Started start_up() {
    AppState state;
    state.local_ip = platform::discover_lan_address();
    state.cloud_api_url = env_or("CLOUD_API_URL", k_default_cloud_api_url);

    Started started;
    auto connection = db::open_database();
    if (!connection) {
        log::error(Target::app, "Failed to initialize database: {}", connection.error());
        started.db_error = connection.error();
    } else {
        log::info(Target::app, "SQLite database initialized");
        started.db = std::make_shared<db::Database>(std::move(*connection));
        bool loaded_pairing = false;
        (void)started.db->with_connection([&](db::Connection& c) {
            if (auto config = db::load_printer_config(c)) state.printer_config = std::move(*config);
            state.printer_settings = db::load_printer_settings(c);
            state.allowed_host_names = db::load_allowed_host_names(c);
            if (auto first = db::load_setting(c, k_first_started_key); first && *first) started.first_start = false;
            if (auto pairing = db::load_pairing(c)) {
                state.auth_token = std::move(pairing->token);
                state.shop_id = std::move(pairing->shop_id);
                loaded_pairing = true;
            }
        });
        if (loaded_pairing) log::info(Target::app, "Loaded saved pairing");
    }
    started.pos_url = env_or("POS_URL", k_default_pos_url);
    started.state = std::make_shared<Shared<AppState>>(std::move(state));
    return started;
}

}  // namespace korvel::app
