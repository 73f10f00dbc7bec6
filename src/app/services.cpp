#include "app/services.hpp"

#include "http_server/server.hpp"
#include "runtime/log.hpp"

namespace korvel::app {

namespace {

Task<void> serve(Runtime& runtime, SharedState state, db::DbHandle db) {
    auto ended = co_await http_server::start_print_server(runtime, std::move(state), std::move(db));
    if (!ended) log::error(log::Target::app, "HTTP server failed: {}", ended.error());
}

}  // namespace

void start_print_server_task(Runtime& runtime, const Started& started) {
    runtime.spawn(serve(runtime, started.state, started.db));
}

}  // namespace korvel::app
