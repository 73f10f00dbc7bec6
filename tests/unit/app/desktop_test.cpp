// Desktop mode on a fake shell: the commands through the bridge with a real runtime,
// the window-event handler, the tray menu and the start-up hook.
#include "app/desktop.hpp"
#include "commands/commands.hpp"
#include "fake_shell.hpp"
#include "runtime/log.hpp"

#include "printer/layout.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <future>

namespace korvel::app {
namespace {

using shell::Json;

struct Desktop : ::testing::Test {
    Runtime runtime{1, 1};
    SharedState state = std::make_shared<Shared<AppState>>(AppState{});
    FakeShell shell;

    void SetUp() override { register_desktop_commands(shell, {runtime, state, nullptr, false, make_print_queues()}); }

    // Calls a command as a page would and waits for the settled promise.
    std::string call(const std::string& name, const std::string& args = "{}") {
        std::promise<std::string> settled;
        auto done = settled.get_future();
        shell.invoke(name, Json::parse(args),
                     [&settled](Result<Json> r) { settled.set_value(r ? r->dump() : "error: " + r.error()); });
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            if (!shell.wait_dispatched()) return "<no reply>";
        }
        return done.get();
    }
};

TEST_F(Desktop, StatusMembersComeInTheirFixedOrder) {
    EXPECT_EQ(call("cmd_get_status"),
              R"({"lastSyncAt":null,"localIp":"127.0.0.1","paired":false,"port":3977,)"
              R"("printerConfig":{"connectionType":"network","paperWidth":80,"printerAddress":null},)"
              R"("printerConnected":false,"printerName":null})");
    state->with([](AppState& s) {
        s.local_ip = "192.168.1.20";
        s.auth_token = "";
        s.shop_id = "";
        s.last_sync = "2026-01-02T03:04:05.678+00:00";
        s.printer_connected = true;
        s.printer_name = "TM-T20";
        s.printer_config = {"usb", "10.0.0.7:9100", 58};
    });
    EXPECT_EQ(call("cmd_get_status"),
              R"({"lastSyncAt":"2026-01-02T03:04:05.678+00:00","localIp":"192.168.1.20","paired":true,"port":3977,)"
              R"("printerConfig":{"connectionType":"usb","paperWidth":58,"printerAddress":"10.0.0.7:9100"},)"
              R"("printerConnected":true,"printerName":"TM-T20"})");
}

TEST_F(Desktop, PrinterConfigThroughTheBridge) {
    state->with([](AppState& s) { s.printer_config.printer_address = "10.0.0.9"; });
    EXPECT_EQ(call("cmd_set_printer_config", R"({"connectionType":"network","paperWidth":58})"),
              R"("Printer config saved")");
    auto config = state->snapshot().printer_config;
    EXPECT_EQ(config, (db::PrinterConfig{"network", std::nullopt, 58}));

    for (auto bad : {R"({"connectionType":"network","paperWidth":-1})",
                     R"({"connectionType":"network","paperWidth":80.5})", R"({"paperWidth":80})"}) {
        auto reply = call("cmd_set_printer_config", bad);
        EXPECT_TRUE(reply.starts_with("error: ")) << reply;
        EXPECT_NE(reply.find("cmd_set_printer_config"), std::string::npos) << reply;
    }
    EXPECT_EQ(state->snapshot().printer_config, config) << "a rejected call changed the state";

    EXPECT_EQ(call("cmd_set_printer_config", R"({"connectionType":"network","address":"p:1","paperWidth":4294967295})"),
              R"("Printer config saved")");
    EXPECT_EQ(state->snapshot().printer_config, (db::PrinterConfig{"network", "p:1", 4294967295u}));
}

TEST_F(Desktop, PairingWithEmptyTextsCountsAsPaired) {
    EXPECT_EQ(call("cmd_pair", R"({"token":"","shopId":""})"), R"("Paired successfully")");
    auto s = state->snapshot();
    EXPECT_EQ(s.auth_token, "");
    EXPECT_EQ(s.shop_id, "");
    EXPECT_EQ(call("cmd_pair", R"({"token":"t"})"), "error: Missing argument 'shopId' for command cmd_pair");
}

TEST_F(Desktop, ShowCommandsShowThenFocusOnTheMainThreadAndAnswerNull) {
    EXPECT_EQ(call("cmd_show_status"), "null");
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show status", "focus status"}));
    shell.calls.clear();
    shell.windows.erase("pos");
    EXPECT_EQ(call("cmd_show_pos"), "null");
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show pos"}));
}

// A network printer on 127.0.0.1 that takes one job.
struct OneJobPrinter {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::future<std::string> job = std::async(std::launch::async, [this] {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        std::string bytes;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(bytes), ec);
        return bytes;
    });

    ~OneJobPrinter() {
        if (!job.valid() || job.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
        asio::ip::tcp::socket unblock(io);  // an accept that never got its connection
        boost::system::error_code ec;
        unblock.connect(acceptor.local_endpoint(), ec);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

TEST_F(Desktop, CodePageChartGoesToTheConfiguredPrinter) {
    EXPECT_EQ(call("cmd_print_code_page_chart"), "error: No printer configured");
    OneJobPrinter sink;
    state->with([&](AppState& s) { s.printer_config = {"network", sink.address(), 58}; });
    EXPECT_EQ(call("cmd_print_code_page_chart"), "error: No code page is selected: receipts print in utf-8");

    state->with([](AppState& s) { s.printer_settings = {false, "CP866", 59}; });
    EXPECT_EQ(call("cmd_print_code_page_chart"), R"("Code page chart printed")");
    ASSERT_EQ(sink.job.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(sink.job.get(), printer::build_code_page_chart(printer::text_encoding("CP866", 59), 58));

    std::string closed;
    {
        OneJobPrinter gone;
        closed = gone.address();
    }
    state->with([&](AppState& s) { s.printer_config.printer_address = closed; });
    auto failed = call("cmd_print_code_page_chart");
    EXPECT_TRUE(failed.starts_with("error: Code page chart failed: Cannot connect to printer at " + closed + ": "))
        << failed;
}

TEST_F(Desktop, TestPrintGoesToTheConfiguredPrinter) {
    EXPECT_EQ(call("cmd_test_print"), "error: No printer configured");
    OneJobPrinter sink;
    state->with([&](AppState& s) {
        s.printer_config = {"network", sink.address(), 80};
        s.local_ip = "192.168.1.10";
    });
    EXPECT_EQ(call("cmd_test_print"), "\"Test receipt printed on " + sink.address() + "\"");
    ASSERT_EQ(sink.job.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto job = sink.job.get();
    for (std::string part :
         {std::string("TEST PRINT"), std::string("192.168.1.10:3977"), sink.address(), std::string("80 mm, 48 columns"),
          std::string("123456789012345678901234567890123456789012345678\n")}) {
        EXPECT_NE(job.find(part), std::string::npos) << part << " in " << job;
    }
    EXPECT_TRUE(state->snapshot().printer_connected);

    std::string closed;
    {
        OneJobPrinter gone;
        closed = gone.address();
    }
    state->with([&](AppState& s) { s.printer_config.printer_address = closed; });
    auto failed = call("cmd_test_print");
    EXPECT_TRUE(failed.starts_with("error: Test print failed: Cannot connect to printer at " + closed + ": "))
        << failed;
    EXPECT_FALSE(state->snapshot().printer_connected);
}

TEST_F(Desktop, UnknownAndMiscasedNamesAreNotHandled) {
    EXPECT_EQ(call("cmd_get_STATUS"), "error: Command cmd_get_STATUS not found");
    EXPECT_EQ(call("cmd_quit"), "error: Command cmd_quit not found");
}

TEST_F(Desktop, SetAutostartChecksItsArgument) {
    EXPECT_EQ(call("cmd_set_autostart", R"({"enabled":"yes"})"),
              "error: Invalid argument 'enabled' for command cmd_set_autostart: expected a boolean");
}

TEST(Windows, ClosingTheTwoWindowsHidesThem) {
    FakeShell shell;
    for (auto label : {"pos", "status"}) {
        shell.calls.clear();
        EXPECT_TRUE(on_close_requested(shell, label));
        EXPECT_EQ(shell.calls, std::vector<std::string>{std::string("hide ") + label});
    }
    shell.calls.clear();
    EXPECT_FALSE(on_close_requested(shell, "other"));
    EXPECT_TRUE(shell.calls.empty());
}

}  // namespace
}  // namespace korvel::app
