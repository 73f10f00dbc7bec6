// The whole request path from raw bytes: one connection's session (parser, body rules,
// keep-alive and pipelining) over an in-memory stream, then the cross-origin layer,
// the router and the endpoints, with a fake printer and an in-memory database.
// The first byte chooses the printer: none configured, one that takes every byte, or
// one that refuses. Beyond not crashing: whatever the client sent, every answer the
// server writes is a well-formed HTTP/1.1 response.
#include "database/store.hpp"
#include "http_server/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/read.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

using namespace korvel;
using namespace korvel::http_server;
namespace beast = boost::beast;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "fuzz_http_request: %s\n", what.c_str());
    std::abort();
}

Task<Status> fake_printer(std::string address, std::string bytes) {
    if (bytes.empty()) fault("an empty job reached the printer");
    if (address == "refusing-printer:9100")
        co_return fail("Cannot connect to printer at refusing-printer:9100: refused");
    co_return Status{};
}

struct AlwaysServed {
    bool begin_request() { return true; }
    void end_request() {}
};

struct World {
    Runtime runtime{0, 1};  // no io workers: the fuzzing thread runs the io_context itself
    SharedState state = std::make_shared<Shared<AppState>>();
    db::DbHandle db;
    std::shared_ptr<printer::PrintQueues> printers = std::make_shared<printer::PrintQueues>(
        printer::PrintQueues::Options{.pause = std::chrono::milliseconds(0), .send = &fake_printer});

    World() {
        // The pairing save keeps its token key under the config folder.
        std::string folder = (std::filesystem::temp_directory_path() / "korvel-fuzz-XXXXXX").string();
        if (!mkdtemp(folder.data())) fault("no temporary folder");
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        setenv("HOME", folder.c_str(), 1);
        auto connection = db::open_database_at(":memory:");
        if (!connection) fault("no in-memory database: " + connection.error());
        db = std::make_shared<db::Database>(std::move(*connection));
    }
};

World& world() {
    static World* w = new World;  // lives to the end of the process
    return *w;
}

// Every answer on the wire parses as a response, one after the other.
void check_responses(std::string_view wire) {
    beast::error_code ec;
    while (!wire.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        size_t used = parser.put(asio::buffer(wire.data(), wire.size()), ec);
        if (ec == http::error::need_more) fault("a response cut short");
        if (ec) fault("a malformed response: " + ec.message());
        if (!parser.is_done()) fault("a response without its end");
        wire.remove_prefix(used);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto& w = world();
    auto& io = w.runtime.io();
    std::optional<std::string> printer;
    if (data[0] % 3 == 1) printer = "fuzz-printer";
    if (data[0] % 3 == 2) printer = "refusing-printer";
    w.state->with([&](AppState& s) { s.printer_config.printer_address = printer; });

    beast::test::stream server_end(io), client_end(io);
    server_end.connect(client_end);
    server_end.append(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    server_end.close_remote();  // the client sends nothing more: end of stream after the bytes

    ServerContext ctx{{w.runtime, w.state, w.db, w.printers}};
    AlwaysServed slot;
    bool done = false;
    auto session = serve_requests(server_end, slot, std::move(ctx), ServerLimits{});
    asio::co_spawn(io, std::move(session), [&done](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        done = true;
    });
    while (!done) io.run_one();
    check_responses(client_end.str());
    return 0;
}
