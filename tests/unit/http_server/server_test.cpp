/*
 * Checks how a request is judged and answered, without a socket: the fixture builds a request in
 * memory, runs handle_request to its end on a small runtime and compares the response. Small rules
 * such as the content type test, the pairing code and the header screening are called directly.
 * Each fixture test starts with a fresh shared state, which it can change between requests to see
 * the effect on the next answer. Many requests carry several faults at once, so the status also
 * shows which check comes first.
 */
#include "commands/allowed_hosts.hpp"
#include "http_server/cors.hpp"
#include "http_server/qr_png.hpp"
#include "http_server/router.hpp"
#include "platform/host_identity.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace korvel::http_server {
namespace {

TEST(ContentType, JsonRule) {
    struct Case {
        const char* value;
        bool json;
    };
    // Case and anything after a semicolon do not count. The type must be application, and the
    // subtype must be json or end in +json, even with nothing in front of the plus sign. That is
    // why text/json and application/jsonx fail.
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/vnd.api+json", true},
        {"application/ld+json;profile=x", true},
        {"", false},
        {"text/plain", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/+json", true},
        {"application/json/x", false},
        {"application/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(PairingQr, TextAndImageSizes) {
    EXPECT_EQ(pairing_qr_text("127.0.0.1"), R"({"ip":"127.0.0.1","port":3977})");
    // The fixed text takes 21 characters and this address 9. The longest IPv4 text, with 15
    // characters, gives 36.
    EXPECT_EQ(pairing_qr_text("127.0.0.1").size(), 30u);
    // Every IPv4 text (7 to 15 characters) fits version 3 at level M: 29 modules, 116 pixels.
    for (const char* ip : {"1.2.3.4", "192.168.100.200", "255.255.255.255"}) {
        // The side of 116 pixels is 29 modules at 4 pixels each, which leaves no room for a margin
        // inside the image.
        auto png = render_qr_png(pairing_qr_text(ip));
        ASSERT_TRUE(png) << png.error();
        ASSERT_GT(png->size(), 24u);
        uint32_t width = 0, height = 0;
        // A PNG begins with an 8 byte signature, then the 4 byte length and 4 byte name of its
        // first chunk, so the width is at 16 and the height at 20. memcpy reads them whatever
        // their alignment.
        std::memcpy(&width, png->data() + 16, 4);
        std::memcpy(&height, png->data() + 20, 4);
        // PNG stores numbers with the high byte first. The swap turns them round for a
        // little-endian machine.
        EXPECT_EQ(__builtin_bswap32(width), 116u) << ip;
        EXPECT_EQ(__builtin_bswap32(height), 116u) << ip;
        EXPECT_EQ((*png)[24], 8) << "bit depth";
        EXPECT_EQ((*png)[25], 0) << "greyscale";
    }
}

class Pipeline : public testing::Test {
protected:
    Runtime runtime{1, 1};
    SharedState state = std::make_shared<Shared<AppState>>();

    // Builds an HTTP/1.1 request, blocks until its response is ready and returns it. It passes no
    // printers or caller origin in the context, so a test that needs other context fields builds
    // its own.
    Response run(http::verb method, std::string_view target, std::string body = {},
                 std::initializer_list<std::pair<http::field, std::string_view>> headers = {}) {
        Request request{method, target, 11};
        request.set(http::field::host, "127.0.0.1:3977");
        // set replaces a field that is already there, so a test can override the default Host, but
        // it cannot send the same field twice this way.
        for (const auto& [field, value] : headers) request.set(field, value);
        request.body() = std::move(body);
        // This derives the length header from the body and therefore comes after the body is
        // assigned.
        request.prepare_payload();
        return runtime.block_on(handle_request(std::move(request), ServerContext{{runtime, state, nullptr}}));
    }
};

TEST_F(Pipeline, OriginIsCheckedBeforeAnythingElse) {
    // The path has no route, so a 403 instead of a 404 shows that the origin is judged before
    // routing.
    auto refused = run(http::verb::options, "/anywhere", {}, {{http::field::origin, "http://localhost:3999"}});
    EXPECT_EQ(refused.result(), http::status::forbidden);
    EXPECT_TRUE(refused.body().empty());
    // The refusal still carries Vary, since a cache must not give one origin's answer to another.
    EXPECT_EQ(refused[http::field::vary], k_vary);
    // The body is broken JSON and has no content type, yet the origin decides the answer.
    auto bad_body = run(http::verb::post, "/print/receipt", "{", {{http::field::origin, "http://localhost:3999"}});
    EXPECT_EQ(bad_body.result(), http::status::forbidden);
}

// A page that rebinds its own name to the till reaches it with that name in Host.
TEST_F(Pipeline, OnlyTheTillsOwnNamesAreAnswered) {
    // The name differs from machine to machine and may be empty. The checks that use it are
    // skipped then.
    const std::string machine = platform::host_name();
    struct Case {
        std::string host;
        bool answered;
    };
    // A port is optional but must be a number, case is ignored, and a final dot is allowed. The
    // whole 127 range counts as loopback, also inside an IPv6 address. A name passes when
    // localhost is its last label, as in pos.localhost, but not when it is only the first.
    const Case cases[] = {
        {"127.0.0.1:3977", true},
        {"127.0.0.1", true},
        {"127.8.9.10:3977", true},
        {"[::1]:3977", true},
        {"[::ffff:127.0.0.1]:3977", true},
        {"localhost:3977", true},
        {"LocalHost", true},
        {"localhost.", true},
        {"pos.localhost:3977", true},
        {"till.shop.lan", false},
        {"evil.example:3977", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io", false},
        {"203.0.113.9:3977", false},  // an address, but not one of this computer
        {"[2001:db8::1]:3977", false},
        {"127.0.0.1:port", false},
        {"[::1", false},
        {"a b", false},
        {"", false},
    };
    for (const auto& c : cases) {
        for (auto method : {http::verb::get, http::verb::options}) {
            auto reply = run(method, "/print/status", {}, {{http::field::host, c.host}});
            // The check is for anything but 421, because the two methods may answer an accepted
            // name differently.
            EXPECT_EQ(reply.result() != http::status::misdirected_request, c.answered) << c.host;
            if (!c.answered) EXPECT_TRUE(reply.body().empty()) << c.host;
        }
    }
    // The Host check comes first: a refused name learns nothing else, not even the origin rule.
    EXPECT_EQ(run(http::verb::post, "/pair", "{",
                  {{http::field::host, "evil.example"}, {http::field::origin, "http://evil.example"}})
                  .result(),
              http::status::misdirected_request);
    // A request without Host (no browser sends one) is answered.
    EXPECT_EQ(run(http::verb::get, "/print/status").result(), http::status::ok);
    if (!machine.empty()) {
        for (const auto& name : {machine, machine + ".local", machine + ":3977"}) {
            EXPECT_EQ(run(http::verb::get, "/print/status", {}, {{http::field::host, name}}).result(), http::status::ok)
                << name;
        }
    }
    // The names a shop lists.
    state->with([](AppState& s) { commands::apply_allowed_hosts(s, {"Till.Shop.LAN", "not a name"}); });
    // The entry was listed in mixed case and matches in lower case with a port added. The unusable
    // entry next to it does not keep it from working.
    EXPECT_EQ(run(http::verb::get, "/print/status", {}, {{http::field::host, "till.shop.lan:3977"}}).result(),
              http::status::ok);
    // A listed name covers itself only: its parent domain stays refused.
    EXPECT_EQ(run(http::verb::get, "/print/status", {}, {{http::field::host, "shop.lan"}}).result(),
              http::status::misdirected_request);
    state->with([](AppState& s) { commands::apply_allowed_hosts(s, {}); });
    // Applying a list replaces the one before, so an empty list takes the name away again.
    EXPECT_EQ(run(http::verb::get, "/print/status", {}, {{http::field::host, "till.shop.lan"}}).result(),
              http::status::misdirected_request);
}

TEST_F(Pipeline, PrivateNetworkPreflight) {
    struct Case {
        const char* origin;
        const char* request_header;  // Access-Control-Request-Private-Network, nullptr: absent
        bool granted;
    };
    // The grant needs both an accepted origin and the request header with the value true. A
    // preflight without an origin gets none.
    const Case cases[] = {
        {"http://localhost:3001", "true", true},
        {KORVEL_TEST_POS_ORIGIN, "true", true},
        {"http://localhost:3001", nullptr, false},
        {"http://localhost:3001", "false", false},
        {nullptr, "true", false},
    };
    for (const auto& c : cases) {
        // The request is built by hand because run() takes only field constants, and this header
        // is set by its text name.
        Request request{http::verb::options, "/print/receipt", 11};
        request.set(http::field::host, "127.0.0.1:3977");
        request.set(http::field::access_control_request_method, "POST");
        if (c.origin) request.set(http::field::origin, c.origin);
        if (c.request_header) request.set("Access-Control-Request-Private-Network", c.request_header);
        auto reply = runtime.block_on(handle_request(std::move(request), ServerContext{{runtime, state, nullptr}}));
        // Leaving the grant out is not an error: the reply is 200 in each case, and only the
        // header differs.
        EXPECT_EQ(reply.result(), http::status::ok);
        auto granted = reply.find("Access-Control-Allow-Private-Network");
        EXPECT_EQ(granted != reply.end(), c.granted) << (c.origin ? c.origin : "no origin");
        if (granted != reply.end()) EXPECT_EQ(granted->value(), "true");
    }
    // A refused origin gets nothing but its 403.
    Request foreign{http::verb::options, "/print/receipt", 11};
    foreign.set(http::field::host, "127.0.0.1:3977");
    foreign.set(http::field::origin, "https://evil.example");
    foreign.set("Access-Control-Request-Private-Network", "true");
    auto refused = runtime.block_on(handle_request(std::move(foreign), ServerContext{{runtime, state, nullptr}}));
    EXPECT_EQ(refused.result(), http::status::forbidden);
    EXPECT_EQ(refused.find("Access-Control-Allow-Private-Network"), refused.end());
}

TEST(Screening, TransferCodingMustEndInChunked) {
    Runtime runtime{1, 1};
    const ServerContext ctx{{runtime, std::make_shared<Shared<AppState>>(), nullptr}};
    struct Case {
        std::vector<const char*> codings;  // one Transfer-Encoding line each
        bool refused;
    };
    // Only the last coding counts, over all lines together: gzip and then chunked on two lines
    // reads like "gzip, chunked". An empty value is refused, while no field at all is fine.
    const Case cases[] = {
        {{}, false},
        {{"chunked"}, false},
        {{"Chunked"}, false},
        {{"gzip, chunked"}, false},
        {{"gzip", "chunked"}, false},
        {{"gzip"}, true},
        {{"chunked, gzip"}, true},
        {{"chunked", "gzip"}, true},
        {{"identity"}, true},
        {{""}, true},
    };
    for (const auto& c : cases) {
        RequestHeader header;
        header.method(http::verb::post);
        header.target("/pair");
        header.set(http::field::host, "127.0.0.1:3977");
        header.set(http::field::content_type, "application/json");
        // insert keeps the lines already there. With set, the second coding would replace the
        // first and the cases with two lines would test nothing.
        for (auto coding : c.codings) header.insert(http::field::transfer_encoding, coding);
        auto screening = screen_request(header, ctx);
        // Screening may give no answer, or one for another reason. Only a 400 counts as the
        // refusal tested here.
        bool refused = screening.answer && screening.answer->result() == http::status::bad_request;
        EXPECT_EQ(refused, c.refused) << (c.codings.empty() ? "none" : c.codings.front());
        if (refused) {
            // The flag and the answer's own header must agree, so that the client is told of the
            // close that follows.
            EXPECT_TRUE(screening.close);
            EXPECT_FALSE(screening.answer->keep_alive());
        }
    }
}

TEST_F(Pipeline, RefusalsComeInTheirOrder) {
    // Content type is judged before size, size before syntax, syntax before shape.
    std::string big(k_body_limit + 1, ' ');
    // The body is one byte over the limit and has no content type, so both checks would refuse it,
    // and 415 shows which comes first.
    EXPECT_EQ(run(http::verb::post, "/print/receipt", big).result(), http::status::unsupported_media_type);
    // Spaces alone are no JSON document either, so 413 shows that the size is judged before
    // parsing.
    EXPECT_EQ(run(http::verb::post, "/print/receipt", big, {{http::field::content_type, "application/json"}}).result(),
              http::status::payload_too_large);
    auto syntax = run(http::verb::post, "/pair", "{\"token\":", {{http::field::content_type, "application/json"}});
    EXPECT_EQ(syntax.result(), http::status::bad_request);
    EXPECT_TRUE(syntax.body().starts_with("Failed to parse the request body as JSON: ")) << syntax.body();
    // This is valid JSON, but the token is a number where a string is needed, so it gets 422 and
    // not 400.
    auto shape = run(http::verb::post, "/pair", R"({"token":1,"shopId":"s"})",
                     {{http::field::content_type, "application/json"}});
    EXPECT_EQ(shape.result(), http::status::unprocessable_entity);
    EXPECT_TRUE(shape.body().starts_with("Failed to deserialize the JSON body into the target type: ")) << shape.body();
    EXPECT_EQ(shape[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(Pipeline, RoutesMatchPathAndMethodExactly) {
    EXPECT_EQ(run(http::verb::get, "/print/status").result(), http::status::ok);
    // The query is cut off before the path is compared.
    EXPECT_EQ(run(http::verb::get, "/print/status?probe=1").result(), http::status::ok);
    EXPECT_EQ(run(http::verb::get, "/print/Status").result(), http::status::not_found);
    EXPECT_EQ(run(http::verb::get, "/print/status/").result(), http::status::not_found);
    // A known path with the wrong method gives 405, while the unknown paths above give 404.
    EXPECT_EQ(run(http::verb::post, "/print/status").result(), http::status::method_not_allowed);
    EXPECT_EQ(run(http::verb::get, "/print/cash-drawer").result(), http::status::method_not_allowed);
}

TEST_F(Pipeline, ThePrinterListIsForThisComputerOnly) {
    for (bool here : {false, true}) {
        Request request{http::verb::get, "/print/printers", 11};
        request.set(http::field::host, "127.0.0.1:3977");
        ServerContext ctx{{runtime, state, nullptr}};
        // There is no socket to tell where the caller is, so the flag is set directly on the
        // context.
        ctx.from_this_computer = here;
        auto reply = runtime.block_on(handle_request(std::move(request), ctx));
        if (!here) {
            EXPECT_EQ(reply.result(), http::status::forbidden);
            EXPECT_EQ(reply.body(), "The printer list is only given to this computer");
            continue;
        }
        EXPECT_EQ(reply.result(), http::status::ok);
        EXPECT_EQ(reply[http::field::content_type], "application/json");
        // The printers depend on the machine that runs the test, so only the array's brackets are
        // checked.
        EXPECT_TRUE(reply.body().starts_with('[') && reply.body().ends_with(']')) << reply.body();
    }
    EXPECT_EQ(run(http::verb::post, "/print/printers").result(), http::status::method_not_allowed);
}

TEST_F(Pipeline, PairingSetsTheStateWithoutADatabase) {
    // The unknown member "extra" is ignored, so a client may send more than the two needed fields.
    auto reply = run(http::verb::post, "/pair", R"({"token":"t","shopId":"s","extra":[1,2]})",
                     {{http::field::content_type, "application/json"}});
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply.body(), R"({"success":true})");
    auto s = state->snapshot();
    EXPECT_EQ(s.auth_token, "t");
    EXPECT_EQ(s.shop_id, "s");
}

TEST_F(Pipeline, StatusReportsTheState) {
    state->with([](AppState& s) {
        s.printer_connected = true;
        s.printer_name = "printer \"A\"";
    });
    // The whole body is compared, so the order of the members and the lack of spaces are part of
    // the check.
    EXPECT_EQ(run(http::verb::get, "/print/status").body(), R"({"status":"connected","printerName":"printer \"A\""})");
}

// Texts in replies: UTF-8 and '/' as they are, control characters escaped, bytes that are
// not UTF-8 replaced, as the web POS has always read them.
TEST_F(Pipeline, ReplyTextsKeepTheirBytes) {
    struct Case {
        std::string name;
        std::string_view json;
    };
    const Case cases[] = {
        {"Caf\xC3\xA9/Bar", "\"Caf\xC3\xA9/Bar\""},
        {"tab\tline\nbell\x07", R"("tab\tline\nbell\u0007")"},
        {"back\\slash", R"("back\\slash")"},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
        {"TM-T20 (front) ~#1 {a:b}", R"("TM-T20 (front) ~#1 {a:b}")"},
        {"", R"("")"},
        {"del\x7F", "\"del\x7F\""},
    };
    for (const auto& c : cases) {
        // The state lives as long as the fixture, so each round overwrites the name left by the
        // one before.
        state->with([&](AppState& s) { s.printer_name = c.name; });
        EXPECT_EQ(run(http::verb::get, "/print/status").body(),
                  R"({"status":"disconnected","printerName":)" + std::string(c.json) + "}")
            << c.name;
    }
}

}  // namespace
}  // namespace korvel::http_server
