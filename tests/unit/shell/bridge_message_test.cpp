// The bridge's core as every shell's transport uses it: which documents may call, the
// secret, the refusals, the reply text, the injected scripts, and typed arguments.
#include "fake_shell.hpp"
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace korvel::shell {
namespace {

// What one posted message led to: either a refusal from the bridge itself, or the reply texts,
// which also carry the errors of commands.
struct Posted {
    std::string refusal;  // empty when admitted
    std::vector<std::string> settled;
};

// Pairs a fake shell that holds one echo command with a bridge for a fixed POS origin.
struct BridgeMessages : ::testing::Test {
    FakeShell shell;
    Bridge bridge{"https://pos.example.com"};

    void SetUp() override {
        shell.add_command("cmd_echo", args(arg<std::string>("text")),
                          [](std::string text, Reply reply) { reply(Json(std::move(text))); });
    }

    // Builds a message with the bridge's current secret. The default arguments suit cmd_echo;
    // other argument text must be valid JSON, because it is parsed here and not sent raw.
    std::string message(std::string_view name, const char* args = R"({"text":"hi"})") {
        return Json{{"secret", bridge.secret()}, {"name", name}, {"args", Json::parse(args)}}.dump();
    }

    // Sends one message and collects its outcome. The reply callback holds a reference to the
    // local result, so the dispatched replies are run before that result is returned.
    Posted post(std::string_view origin, std::string_view page, std::optional<std::string> text) {
        Posted posted;
        auto received = bridge.receive(shell, origin, page, text,
                                       [&posted](std::string reply) { posted.settled.push_back(std::move(reply)); });
        if (!received) posted.refusal = received.error();
        shell.run_dispatched();
        return posted;
    }
};

// Each row pairs a sender and a text with the expected refusal or reply. A foreign origin, a wrong
// secret and a malformed message all get the same wording, so the refusal does not tell which
// check failed. An unknown command or a missing argument is no refusal: it comes back as an error
// reply.
TEST_F(BridgeMessages, OnlyAdmittedDocumentsWithTheSecretReachTheCommands) {
    const std::string refused = "This page may not call the program's commands";
    const std::string not_this = "This page may not call this command";
    struct Case {
        std::string origin, page;
        std::optional<std::string> text;
        std::string refusal, reply;
    };
    // One character too many: a secret that merely starts with the right one has to be refused.
    auto forged = Json{{"secret", bridge.secret() + "x"}, {"name", "cmd_echo"}, {"args", {{"text", "hi"}}}}.dump();
    auto no_secret = Json{{"name", "cmd_echo"}, {"args", {{"text", "hi"}}}}.dump();
    auto bad_name = Json{{"secret", bridge.secret()}, {"name", 7}}.dump();
    const Case cases[] = {
        {"korvel://localhost", "korvel://localhost/index.html", message("cmd_echo"), "", R"({"ok":"hi"})"},
        {"https://korvel.localhost", "https://korvel.localhost/index.html", message("cmd_echo"), "", R"({"ok":"hi"})"},
        {"https://pos.example.com", "https://pos.example.com/till?x=1", message("cmd_echo"), "", R"({"ok":"hi"})"},
        {"https://pos.example.com", "https://pos.example.com/", message("cmd_nope"), "",
         R"({"error":"Command cmd_nope not found"})"},
        {"https://pos.example.com", "https://pos.example.com/", message("cmd_echo", "{}"), "",
         R"({"error":"Missing argument 'text' for command cmd_echo"})"},
        {"https://evil.example", "https://evil.example/", message("cmd_echo"), refused, ""},
        {"http://pos.example.com", "http://pos.example.com/", message("cmd_echo"), refused, ""},
        {"", "about:blank", message("cmd_echo"), refused, ""},
        {"korvel://localhost", "korvel://localhost/index.html", forged, refused, ""},
        {"korvel://localhost", "korvel://localhost/index.html", no_secret, refused, ""},
        {"korvel://localhost", "korvel://localhost/index.html", bad_name, refused, ""},
        {"korvel://localhost", "korvel://localhost/index.html", "not json", refused, ""},
        {"korvel://localhost", "korvel://localhost/index.html", std::nullopt, refused, ""},
        // The offline page reaches only its own commands and the status window.
        {"korvel://localhost", "korvel://localhost/offline.html", message("cmd_echo"), not_this, ""},
        {"korvel://localhost", "korvel://localhost/index.html", message("cmd_retry_pos"), not_this, ""},
    };
    for (const auto& c : cases) {
        auto posted = post(c.origin, c.page, c.text);
        EXPECT_EQ(posted.refusal, c.refusal) << c.origin << " " << c.text.value_or("<none>");
        // An empty reply column means no reply at all, so a refused message must leave the list
        // empty, not add an empty string to it.
        auto want = c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply};
        EXPECT_EQ(posted.settled, want) << c.origin << " " << c.text.value_or("<none>");
    }
}

// An empty origin setting adds nothing to the list; were it stored as an entry, a document with an
// empty origin would match it.
TEST(BridgeAdmission, WithoutAPosOriginOnlyTheProgramsPages) {
    Bridge bridge("");
    EXPECT_EQ(bridge.admitted(), (std::vector<std::string>{"korvel://localhost", "https://korvel.localhost"}));
    EXPECT_FALSE(bridge.admits(""));
    EXPECT_NE(Bridge("").secret(), bridge.secret()) << "the secret is made fresh for each run";
}

// A success is wrapped under "ok" and a failure under "error". Non-ASCII text such as é goes out
// as its raw UTF-8 bytes, C3 A9, not as an escape sequence.
TEST(ReplyText, OkOrErrorOnOneLine) {
    EXPECT_EQ(reply_text(Json(nullptr)), R"({"ok":null})");
    EXPECT_EQ(reply_text(Json{{"a", 1}, {"b", "é"}}), "{\"ok\":{\"a\":1,\"b\":\"\xC3\xA9\"}}");
    EXPECT_EQ(reply_text(fail("Printer is out of paper")), R"({"error":"Printer is out of paper"})");
    // Bytes that are no UTF-8 (a printer's or the system's words) cannot break the reply.
    EXPECT_EQ(reply_text(fail(std::string("bad \xFF byte"))), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

// Both scripts get the same list of admitted origins, but only the world script may contain the
// secret.
TEST(BridgeScripts, TheSecretStaysInTheBridgesWorld) {
    Bridge bridge("https://pos.example.com:8443");
    auto world = bridge.world_script("korvel");
    auto page = bridge.page_script();
    EXPECT_NE(world.find('"' + bridge.secret() + '"'), std::string::npos);
    EXPECT_EQ(page.find(bridge.secret()), std::string::npos);
    // Names starting with KORVEL_ mark places to be filled in, so none may be left over. The port
    // 8443 has to stay part of the listed origin.
    for (const auto& script : {world, page}) {
        EXPECT_EQ(script.find("KORVEL_"), std::string::npos) << "a value was not filled in";
        EXPECT_NE(script.find(R"(["korvel://localhost","https://korvel.localhost","https://pos.example.com:8443"])"),
                  std::string::npos);
    }
    EXPECT_NE(world.find(R"(messageHandlers["korvel"])"), std::string::npos);
    EXPECT_NE(page.find("window, \"korvel\""), std::string::npos);
}

// An absent optional and an explicit null both reach the handler as an empty optional, shown as
// "-". A present false or 0 prints as 0, so the two can be told apart.
TEST(TypedArguments, HandlersReceiveTheCheckedValuesInTheirTypes) {
    FakeShell shell;
    std::string got;
    shell.add_command("cmd_all",
                      args(arg<std::string>("s"), arg<std::optional<std::string>>("os"), arg<bool>("b"),
                           arg<std::optional<bool>>("ob"), arg<uint32_t>("n"), arg<std::optional<uint32_t>>("on")),
                      [&got](std::string s, std::optional<std::string> os, bool b, std::optional<bool> ob, uint32_t n,
                             std::optional<uint32_t> on, Reply reply) {
                          got = s + "|" + os.value_or("-") + "|" + std::to_string(b) + "|" +
                                (ob ? std::to_string(*ob) : "-") + "|" + std::to_string(n) + "|" +
                                (on ? std::to_string(*on) : "-");
                          reply(Json(nullptr));
                      });
    const std::pair<const char*, const char*> cases[] = {
        {R"({"s":"a","b":true,"n":80.0})", "a|-|1|-|80|-"},
        {R"({"s":"","os":"x","b":false,"ob":false,"n":4294967295,"on":0})", "|x|0|0|4294967295|0"},
        {R"({"s":"a","os":null,"b":true,"ob":null,"n":1,"on":null})", "a|-|1|-|1|-"},
        {R"({"s":"a","b":1,"n":1})", ""},  // refused by the check: the handler never runs
    };
    for (const auto& [args_text, want] : cases) {
        // Clearing first matters for the refused row: its handler does not run, and the text of
        // the row before would otherwise remain.
        got.clear();
        shell.invoke("cmd_all", Json::parse(args_text), [](Result<Json>) {});
        shell.run_dispatched();
        EXPECT_EQ(got, want) << args_text;
    }
}

}  // namespace
}  // namespace korvel::shell
