// The desktop start-up that every shell shares, run on Linux and under Wine: one list of
// commands, one menu with its actions, and the start-up hook with and without a POS window.
#include "app/desktop.hpp"
#include "fake_shell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvel::app {
namespace {

// The comparison is exact in names, count and order, so adding, removing or renaming a desktop
// command means editing this list too, with a new name at its alphabetical place.
TEST(DesktopShared, OneListOfCommands) {
    Runtime runtime(1, 1);
    FakeShell shell;
    register_desktop_commands(shell, {runtime, std::make_shared<Shared<AppState>>(AppState{}), nullptr});
    EXPECT_EQ(shell.command_names(), (std::vector<std::string>{"cmd_get_app_settings",
                                                               "cmd_get_autostart",
                                                               "cmd_get_browser_access",
                                                               "cmd_get_lan_access",
                                                               "cmd_get_printer_settings",
                                                               "cmd_get_receipt_settings",
                                                               "cmd_get_serial_line",
                                                               "cmd_get_status",
                                                               "cmd_get_store",
                                                               "cmd_list_printers",
                                                               "cmd_open_drawer",
                                                               "cmd_open_log_folder",
                                                               "cmd_pair",
                                                               "cmd_preview_test_receipt",
                                                               "cmd_print_code_page_chart",
                                                               "cmd_repair_store",
                                                               "cmd_reprint_last",
                                                               "cmd_save_support_file",
                                                               "cmd_set_autostart",
                                                               "cmd_set_cloud_url",
                                                               "cmd_set_lan_access",
                                                               "cmd_set_pos_url",
                                                               "cmd_set_printer_config",
                                                               "cmd_set_printer_watch",
                                                               "cmd_set_receipt_settings",
                                                               "cmd_set_serial_line",
                                                               "cmd_show_pos",
                                                               "cmd_show_status",
                                                               "cmd_sync_now",
                                                               "cmd_test_print"}));
}

// The handlers that build_tray stored in the fake's tray are called directly here. No dispatched
// work is run, so an action has to reach the shell within the handler call to be seen in
// shell.calls.
TEST(DesktopShared, MenuInOrderAndItsActions) {
    Runtime runtime(1, 1);
    FakeShell shell;
    CommandContext ctx{runtime, std::make_shared<Shared<AppState>>(AppState{}), nullptr};
    ASSERT_TRUE(build_tray(shell, ctx));
    ASSERT_TRUE(shell.tray);
    EXPECT_EQ(shell.tray->tooltip, "Korvel POS");
    std::vector<std::string> items;
    // Joining id and label makes a separator, which has neither, show up as a bare "=".
    for (const auto& item : shell.tray->items) items.push_back(item.id + "=" + item.label);
    EXPECT_EQ(items, (std::vector<std::string>{"show_pos=Show POS", "show_status=Show Status", "=", "sync_now=Sync Now",
                                               "=", "quit=Quit"}));

    // Five events give six recorded calls, because opening a window takes a show and then a focus.
    // The status entry accounts for the first pair and the POS entry for the last. The pair
    // between them comes from the two icon events together, so a double click, which follows a
    // click, opens the window once. The empty id of a separator must do nothing.
    shell.tray->on_menu("show_status");
    shell.tray->on_icon(shell::TrayEvent::click);
    shell.tray->on_icon(shell::TrayEvent::double_click);
    shell.tray->on_menu("show_pos");
    shell.tray->on_menu("");
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show status", "focus status", "show pos", "focus pos", "show pos",
                                                     "focus pos"}));
    // An unset exit_code differs from code 0, so this proves that none of the earlier events ended
    // the program.
    EXPECT_FALSE(shell.exit_code);
    shell.tray->on_menu("quit");
    EXPECT_EQ(shell.exit_code, 0);
}

// A printer at 10.0.0.9 is switched off; every other one prints.
Task<Status> send_to_fake_printers(std::string address, std::string) {
    if (address.starts_with("10.0.0.9"))
        co_return fail("Cannot connect to printer at 10.0.0.9:9100: Connection refused");
    co_return Status{};
}

// The steps share one shell, one state and one set of print queues, so their order matters: the
// trouble raised by the second step is still standing in the third and fourth, and the good job of
// the fifth clears it. Moving a step changes what the later ones should expect.
TEST(DesktopShared, TheTrayTellsTheConfiguredPrintersTroubleUntilAJobGoesWell) {
    struct Step {
        const char* what;
        const char* configured;          // the printer address set
        const char* printed_at;          // where the job goes
        std::vector<std::string> shown;  // what the tray was told
    };
    const std::string trouble =
        "trouble|Korvel POS — the printer has a problem: Cannot connect to printer at 10.0.0.9:9100: Connection "
        "refused";
    const std::vector<Step> steps = {
        {"all is well: nothing changes", "10.0.0.5", "10.0.0.5", {}},
        {"a failed job", "10.0.0.9", "10.0.0.9", {trouble}},
        {"the same trouble again: no change", "10.0.0.9", "10.0.0.9:9100", {}},
        {"another printer's job says nothing", "10.0.0.9", "10.0.0.5", {}},
        {"a good job", "10.0.0.5", "10.0.0.5", {"normal|Korvel POS"}},
        {"a replaced printer's failure says nothing", "10.0.0.5", "10.0.0.9", {}},
    };
    Runtime runtime(1, 1);
    FakeShell shell;
    printer::PrintQueues::Options options;
    options.send = send_to_fake_printers;
    options.pause = std::chrono::milliseconds(0);
    auto state = std::make_shared<Shared<AppState>>(AppState{});
    // The queues have to be in the context before build_tray gets it. The test connects nothing
    // else, so this is the only way a job's outcome can reach the tray.
    CommandContext ctx{runtime, state, nullptr, std::make_shared<printer::PrintQueues>(options)};
    ASSERT_TRUE(build_tray(shell, ctx));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        state->with([&](AppState& s) { s.printer_config.printer_address = step.configured; });
        printer::PrintJob job;
        job.kind = printer::JobKind::test;
        job.bytes = [](int) { return std::string("x"); };
        // get() blocks until the job has ended. The job's own result is dropped, since some steps
        // are meant to fail and only the tray is checked.
        asio::co_spawn(runtime.io(), ctx.printers->run(step.printed_at, std::move(job)), asio::use_future).get();
        // The tray change arrives as dispatched work, which this thread must run itself. The
        // return value is ignored because a step that changes nothing may queue nothing, and then
        // the wait simply runs out after 200 ms.
        shell.wait_dispatched(std::chrono::milliseconds(200));
        EXPECT_EQ(shell.tray_states, step.shown);
        // Cleared so that the next step sees only the changes it caused itself.
        shell.tray_states.clear();
    }
    EXPECT_EQ(tray_look(std::nullopt).tooltip, "Korvel POS");
    // A full queue is no trouble of the printer, so its message is dropped, while a refusal passes
    // its message on.
    EXPECT_EQ(printer_trouble({.end = printer::JobOutcome::End::queue_full, .message = "Printer is busy"}),
              std::nullopt);
    EXPECT_EQ(printer_trouble({.end = printer::JobOutcome::End::refused, .message = "Printer is out of paper"}),
              "Printer is out of paper");
}

TEST(DesktopShared, StartUpShowsThePosWindowOrAtTheFirstStartTheStatusWindow) {
    struct Case {
        const char* what;
        std::set<std::string> windows;
        bool first_start;
        std::vector<std::string> calls;
    };
    // The fake records a call even for a window it lacks and answers false. That is why "navigate
    // pos" appears in all four cases, but "show pos" only where the window exists. The first-start
    // flag matters only without a POS window: it decides between the status window and no window
    // at all.
    const std::vector<Case> cases = {
        {"a POS window", {"pos", "status"}, true, {"navigate pos http://localhost:3002", "show pos"}},
        {"a POS window, later start", {"pos", "status"}, false, {"navigate pos http://localhost:3002", "show pos"}},
        {"no POS window, first start",
         {"status"},
         true,
         {"navigate pos http://localhost:3002", "show status", "focus status"}},
        {"no POS window, later start", {"status"}, false, {"navigate pos http://localhost:3002"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime runtime(1, 1);
        FakeShell shell;
        shell.windows = c.windows;
        Started started{std::make_shared<Shared<AppState>>(AppState{}), nullptr, "", "nonsense", c.first_start};
        CommandContext ctx{runtime, started.state, nullptr};
        // The fake's run calls the hook inline and returns, so the calls are complete when they
        // are compared.
        shell.run([&] { on_started(shell, ctx, started); });
        EXPECT_EQ(shell.calls, c.calls);
        EXPECT_TRUE(shell.tray);
    }
    EXPECT_EQ(pos_window_url("https://pos.example.com/t/1"), "https://pos.example.com/t/1");
    EXPECT_EQ(pos_window_url("not a url"), "http://localhost:3002");
    EXPECT_EQ(pos_window_url(""), "http://localhost:3002");
}

std::string utf8_of(const std::filesystem::path& path) {
    // u8string gives UTF-8 on each platform, whereas string() on Windows would use the narrow code
    // page. Its char8_t elements are then copied one by one into a plain string.
    auto text = path.u8string();
    return {text.begin(), text.end()};
}

// The zip is written after the dialog has answered, on another thread: what the answer said
// must still be there then. The answer is UTF-8, also where file names are not.
TEST(DesktopShared, TheSupportFileGoesWhereTheUserChose) {
    const auto folder = std::filesystem::temp_directory_path() / "korvel-support-file-test-with-a-long-name";
    const auto file = folder / u8"support file for Müller, chosen by the user.zip";
    const std::string chosen = utf8_of(file);
    const std::string missing = utf8_of(folder / "no such folder" / "support.zip");
    struct Case {
        const char* what;
        std::optional<std::string> answer;
        std::string reply;
        bool written;
    };
    // A success is expected as JSON text, with quotes and any backslashes of a Windows path
    // escaped, hence the dump. A rejection is plain text after "error: ".
    const std::vector<Case> cases = {
        {"a path", chosen, shell::Json("Support file written to " + chosen).dump(), true},
        {"cancelled", std::nullopt, shell::Json("Not saved").dump(), false},
        {"a folder that is not there", missing, "error: Support file not written: cannot write " + missing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so that a file from the case before or from an aborted run cannot
        // pass for a new one.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Runtime runtime(1, 1);
        FakeShell shell;
        // Must be set before the command is called, because the fake dialog answers at once with
        // whatever save_path holds.
        shell.save_path = c.answer;
        register_desktop_commands(shell, {runtime, std::make_shared<Shared<AppState>>(AppState{}), nullptr});
        EXPECT_EQ(call_command(shell, "cmd_save_support_file"), c.reply);
        EXPECT_EQ(shell.save_suggested, "korvel-pos-support.zip");
        std::ifstream zip(file, std::ios::binary);
        std::string head(2, '\0');
        zip.read(head.data(), 2);
        // Reading exactly two bytes leaves the stream good. A missing or shorter file makes it
        // fail, so both count as not written.
        EXPECT_EQ(zip.good() && head == "PK", c.written);
        // Nothing else: no file of a garbled name, no partial one.
        std::vector<std::filesystem::path> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path());
        EXPECT_EQ(left, c.written ? std::vector{file} : std::vector<std::filesystem::path>{});
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvel::app
