#include "app/services.hpp"

#include "http_server/server.hpp"
#include "runtime/log.hpp"

namespace korvel::app {

namespace {

Task<void> serve(CommandContext ctx) {
    auto serving = http_server::start_print_server(ctx.runtime, ctx.state, ctx.db, ctx.printers);
    auto ended = co_await std::move(serving);
    if (!ended) log::error(log::Target::app, "HTTP server failed: {}", ended.error());
}

}  // namespace

void start_print_server_task(const CommandContext& ctx) {
    ctx.runtime.spawn(serve(ctx));
}

}  // namespace korvel::app
