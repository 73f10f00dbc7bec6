// The bridge's registry: exact names, argument checks before anything runs, and
// replies that always arrive through the main thread.
#include "fake_shell.hpp"

#include <gtest/gtest.h>

namespace korvel::shell {
namespace {

// One row of the table: raw argument text in, exact text out. Success and failure share a column,
// because the prefix tells them apart.
struct ArgCase {
    const char* args;
    const char* result;  // the checked arguments, or "error: <text>"
};

class CheckArguments : public ::testing::TestWithParam<ArgCase> {};

// The order matters twice. The checked object is written in this order, whatever order the page
// sent, and the first parameter that fails names the error: null arguments are reported as a
// missing connectionType, not paperWidth.
const std::vector<Param> k_printer_params = {
    {"connectionType", ArgType::string}, {"address", ArgType::optional_string}, {"paperWidth", ArgType::u32}};

TEST_P(CheckArguments, FollowsTheBridgeRules) {
    const auto& c = GetParam();
    auto checked = check_arguments("cmd_set_printer_config", k_printer_params, Json::parse(c.args));
    std::string got = checked ? checked->dump() : "error: " + checked.error();
    EXPECT_EQ(got, c.result) << c.args;
}

// Absent or null optionals come out as null, unknown keys are dropped, and an empty string passes
// as a string. For a required argument null counts as missing, while a wrong type is called
// invalid. The number range is that of 32 unsigned bits: 4294967295 passes and 4294967296, one
// more, is refused, as are -1, 80.5, "80" and true.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckArguments,
    ::testing::Values(
        ArgCase{R"({"connectionType":"network","paperWidth":58})",
                R"({"connectionType":"network","address":null,"paperWidth":58})"},
        ArgCase{R"({"paperWidth":80,"address":"10.0.0.7:9100","connectionType":"","extra":[1]})",
                R"({"connectionType":"","address":"10.0.0.7:9100","paperWidth":80})"},
        ArgCase{R"({"connectionType":"network","address":null,"paperWidth":0})",
                R"({"connectionType":"network","address":null,"paperWidth":0})"},
        ArgCase{R"({"connectionType":"network","paperWidth":4294967295})",
                R"({"connectionType":"network","address":null,"paperWidth":4294967295})"},
        // JavaScript numbers: 80.0 is the integer 80.
        ArgCase{R"({"connectionType":"network","paperWidth":80.0})",
                R"({"connectionType":"network","address":null,"paperWidth":80})"},
        ArgCase{R"({"connectionType":"network","paperWidth":4294967296})",
                "error: Invalid argument 'paperWidth' for command cmd_set_printer_config: expected an integer from 0 "
                "to 4294967295"},
        ArgCase{R"({"connectionType":"network","paperWidth":-1})",
                "error: Invalid argument 'paperWidth' for command cmd_set_printer_config: expected an integer from 0 "
                "to 4294967295"},
        ArgCase{R"({"connectionType":"network","paperWidth":80.5})",
                "error: Invalid argument 'paperWidth' for command cmd_set_printer_config: expected an integer from 0 "
                "to 4294967295"},
        ArgCase{R"({"connectionType":"network","paperWidth":"80"})",
                "error: Invalid argument 'paperWidth' for command cmd_set_printer_config: expected an integer from 0 "
                "to 4294967295"},
        ArgCase{R"({"connectionType":"network","paperWidth":true})",
                "error: Invalid argument 'paperWidth' for command cmd_set_printer_config: expected an integer from 0 "
                "to 4294967295"},
        ArgCase{R"({"connectionType":"network"})",
                "error: Missing argument 'paperWidth' for command cmd_set_printer_config"},
        ArgCase{R"({"connectionType":null,"paperWidth":80})",
                "error: Missing argument 'connectionType' for command cmd_set_printer_config"},
        ArgCase{R"({"connectionType":7,"paperWidth":80})",
                "error: Invalid argument 'connectionType' for command cmd_set_printer_config: expected a string"},
        ArgCase{R"({"connectionType":"network","address":9100,"paperWidth":80})",
                "error: Invalid argument 'address' for command cmd_set_printer_config: expected a string or null"},
        ArgCase{R"(null)", "error: Missing argument 'connectionType' for command cmd_set_printer_config"},
        ArgCase{R"([1,2])", "error: Invalid arguments for command cmd_set_printer_config: expected a JSON object"}));

// Nothing is converted to a boolean: 0 and the text "true" are refused, and so is a missing value.
TEST(CheckArguments, BooleansAreStrict) {
    std::vector<Param> params = {{"enabled", ArgType::boolean}};
    // Tests that the check passed; the checked argument itself is false.
    EXPECT_TRUE(check_arguments("cmd_set_autostart", params, Json::parse(R"({"enabled":false})")));
    for (auto bad : {R"({"enabled":0})", R"({"enabled":"true"})", R"({})"}) {
        auto checked = check_arguments("cmd_set_autostart", params, Json::parse(bad));
        ASSERT_FALSE(checked) << bad;
        EXPECT_NE(checked.error().find("'enabled'"), std::string::npos);
        EXPECT_NE(checked.error().find("cmd_set_autostart"), std::string::npos);
    }
}

// Records what the registry does with a command: runs counts the echo handler's calls and replies
// keeps the answers in order of arrival. Answers come in when the dispatched work is run, so a
// test has to run or await that work before it can read one.
struct Registry : ::testing::Test {
    FakeShell shell;
    int runs = 0;
    std::vector<std::string> replies;

    // The returned callback captures the fixture, so it must not be called after the test ends.
    // Values are dumped as JSON, so text keeps its quotes, as in ok "first".
    Reply record() {
        return [this](Result<Json> r) { replies.push_back(r ? "ok " + r->dump() : "error " + r.error()); };
    }

    void SetUp() override {
        shell.add_command("cmd_echo", {{"text", ArgType::string}}, [this](const Json& args, Reply reply) {
            ++runs;
            reply(args["text"]);
        });
    }
};

// Different case, a trailing space, a shortened name and an empty one all miss. An unknown name
// still gets its answer, one for each of the five calls, through the same dispatch.
TEST_F(Registry, NamesMatchExactly) {
    for (auto name : {"cmd_Echo", "CMD_ECHO", "cmd_echo ", "cmd_ech", ""}) {
        shell.invoke(name, Json::parse(R"({"text":"x"})"), record());
    }
    shell.run_dispatched();
    EXPECT_EQ(runs, 0);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], "error Command cmd_Echo not found");
    // Two spaces in a row, because the empty name is put into the text as it came.
    EXPECT_EQ(replies[4], "error Command  not found");
}

TEST_F(Registry, AnIllTypedArgumentStopsTheCommandBeforeItRuns) {
    shell.invoke("cmd_echo", Json::parse(R"({"text":1})"), record());
    shell.run_dispatched();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(replies,
              std::vector<std::string>{"error Invalid argument 'text' for command cmd_echo: expected a string"});
}

TEST_F(Registry, RepliesReachThePageOnceAndOnlyThroughTheMainThread) {
    // Answers twice within one call, so the test can show that the second reply is discarded.
    shell.add_command("cmd_twice", {}, [](const Json&, Reply reply) {
        reply(Json("first"));
        reply(Json("second"));
    });
    shell.invoke("cmd_twice", Json(), record());
    EXPECT_TRUE(replies.empty()) << "answered without a hop to the main thread";
    shell.run_dispatched();
    EXPECT_EQ(replies, std::vector<std::string>{"ok \"first\""});
}

TEST_F(Registry, AReplyFromAnotherThreadIsCarriedOver) {
    // Declared outside the handler so that the test can join it; destroying a std::thread that is
    // still joinable would end the process.
    std::thread worker;
    shell.add_command("cmd_later", {},
                      [&worker](const Json&, Reply reply) { worker = std::thread([reply] { reply(Json(nullptr)); }); });
    shell.invoke("cmd_later", Json::object(), record());
    // Waits for the worker's answer, since running the queue at once could come before the answer
    // was posted.
    ASSERT_TRUE(shell.wait_dispatched());
    worker.join();
    EXPECT_EQ(replies, std::vector<std::string>{"ok null"});
}

// An optional argument may be absent, but a wrong type still fails: "on" and -1 are errors, with
// "or null" added to what was expected. As with required numbers, 19.0 becomes 19.
TEST(CheckArguments, OptionalBooleansAndNumbersAreNullWhenAbsent) {
    const std::vector<Param> params = {{"statusQuery", ArgType::optional_boolean},
                                       {"codePageNumber", ArgType::optional_u32}};
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", R"({"statusQuery":null,"codePageNumber":null})"},
        {R"({"statusQuery":true,"codePageNumber":null})", R"({"statusQuery":true,"codePageNumber":null})"},
        {R"({"statusQuery":false,"codePageNumber":19.0})", R"({"statusQuery":false,"codePageNumber":19})"},
        {R"({"statusQuery":"on"})",
         "error: Invalid argument 'statusQuery' for command cmd_x: expected a boolean or null"},
        {R"({"codePageNumber":-1})",
         "error: Invalid argument 'codePageNumber' for command cmd_x: expected an integer from 0 to 4294967295 or "
         "null"},
    };
    for (const auto& [args, want] : cases) {
        auto checked = check_arguments("cmd_x", params, Json::parse(args));
        EXPECT_EQ(checked ? checked->dump() : "error: " + checked.error(), want) << args;
    }
}

// close returns the handler's verdict: true holds the close back and false lets it proceed. While
// no handler is set the answer is false.
TEST(CloseHandler, WithoutOneEveryCloseProceeds) {
    FakeShell shell;
    EXPECT_FALSE(shell.close("pos"));
    shell.set_close_handler([](std::string_view label) { return label == "pos"; });
    EXPECT_TRUE(shell.close("pos"));
    EXPECT_FALSE(shell.close("other"));
}

}  // namespace
}  // namespace korvel::shell
