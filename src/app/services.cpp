#include "app/services.hpp"

#include "http_server/server.hpp"
#include "runtime/log.hpp"

namespace korvel::app {

namespace {

Task<void> serve(Runtime& runtime, SharedState state, db::DbHandle db, std::function<void()> on_end) {
    auto ended = co_await http_server::start_print_server(runtime, std::move(state), std::move(db));
    log::error(log::Target::app, "HTTP server failed: {}", ended ? "serving ended" : ended.error());
    if (on_end) on_end();
}

}  // namespace

void start_print_server_task(Runtime& runtime, const Started& started, std::function<void()> on_end) {
    runtime.spawn(serve(runtime, started.state, started.db, std::move(on_end)));
}

}  // namespace korvel::app
