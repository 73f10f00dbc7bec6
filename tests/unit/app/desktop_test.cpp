// Desktop mode on a fake shell: the commands through the bridge with a real runtime,
// the window-event handler, the tray menu and the start-up hook.
#include "app/desktop.hpp"
#include "commands/browser_access.hpp"
#include "commands/commands.hpp"
#include "fake_shell.hpp"
#include "runtime/log.hpp"

#include "platform/base64.hpp"
#include "printer/layout.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <future>

namespace korvel::app {
namespace {

using shell::Json;

// Each test gets its own runtime, state, shell and print queues, so nothing set in one test
// reaches the next. Members go away in reverse order: the runtime, declared first, outlives the
// shell and the queues that depend on it.
struct Desktop : ::testing::Test {
    Runtime runtime{1, 1};
    SharedState state = std::make_shared<Shared<AppState>>(AppState{});
    FakeShell shell;

    // Kept as a member so that a test can run a job on the same queues the commands use. The
    // reprint test relies on this to have a last receipt.
    std::shared_ptr<printer::PrintQueues> printers = make_print_queues();

    // The null member is the database handle. The commands work without a store here, so the tests
    // read their effects from the shared state.
    void SetUp() override { register_desktop_commands(shell, {runtime, state, nullptr, printers}); }

    // Calls a command as a page would and waits for the settled promise.
    std::string call(const std::string& name, const std::string& args = "{}") {
        // The reply is the promise's value as JSON text, or "error: " and the message. A text
        // result therefore carries its own double quotes in the expectations.
        return call_command(shell, name, args);
    }
};

// Whole texts are compared, so a changed member order fails as well as a changed value. Values not
// yet known must appear as null and not be left out.
TEST_F(Desktop, StatusMembersComeInTheirFixedOrder) {
    EXPECT_EQ(call("cmd_get_status"),
              R"({"lastSyncAt":null,"localIp":"127.0.0.1","paired":false,"port":3977,)"
              R"("printerConfig":{"connectionType":"network","paperWidth":80,"printerAddress":null},)"
              R"("printerConnected":false,"printerName":null})");
    // The token and the shop id are present but empty, and the status must still say paired: what
    // counts is that they are set, not what they hold.
    state->with([](AppState& s) {
        s.local_ip = "192.168.1.20";
        s.auth_token = "";
        s.shop_id = "";
        s.last_sync = "2026-01-02T03:04:05.678+00:00";
        s.printer_connected = true;
        s.printer_name = "TM-T20";
        // The members here are type, address, width, while the JSON prints the width before the
        // address.
        s.printer_config = {"usb", "10.0.0.7:9100", 58};
    });
    EXPECT_EQ(call("cmd_get_status"),
              R"({"lastSyncAt":"2026-01-02T03:04:05.678+00:00","localIp":"192.168.1.20","paired":true,"port":3977,)"
              R"("printerConfig":{"connectionType":"usb","paperWidth":58,"printerAddress":"10.0.0.7:9100"},)"
              R"("printerConnected":true,"printerName":"TM-T20"})");
}

TEST_F(Desktop, PrinterConfigThroughTheBridge) {
    // An address is set first so that the next call, which names none, shows that saving replaces
    // the whole configuration: the old address must become empty, not survive.
    state->with([](AppState& s) { s.printer_config.printer_address = "10.0.0.9"; });
    EXPECT_EQ(call("cmd_set_printer_config", R"({"connectionType":"network","paperWidth":58})"),
              R"("Printer config saved")");
    auto config = state->snapshot().printer_config;
    EXPECT_EQ(config, (db::PrinterConfig{"network", std::nullopt, 58}));

    // A negative width, a fractional width and a missing connection type. Each has to fail while
    // the arguments are read, before the state is touched.
    for (auto bad : {R"({"connectionType":"network","paperWidth":-1})",
                     R"({"connectionType":"network","paperWidth":80.5})", R"({"paperWidth":80})"}) {
        auto reply = call("cmd_set_printer_config", bad);
        EXPECT_TRUE(reply.starts_with("error: ")) << reply;
        // The message must name the command, so that a page's error can be traced to its call.
        EXPECT_NE(reply.find("cmd_set_printer_config"), std::string::npos) << reply;
    }
    EXPECT_EQ(state->snapshot().printer_config, config) << "a rejected call changed the state";

    // 4294967295 is 2^32 - 1, the largest value of an unsigned 32-bit width. It must arrive
    // unchanged, neither cut short nor turned negative.
    EXPECT_EQ(call("cmd_set_printer_config", R"({"connectionType":"network","address":"p:1","paperWidth":4294967295})"),
              R"("Printer config saved")");
    EXPECT_EQ(state->snapshot().printer_config, (db::PrinterConfig{"network", "p:1", 4294967295u}));
}

// An empty text is an argument that was given, so it is stored as it is. Only a missing one is
// refused, and the message uses the page's spelling, shopId.
TEST_F(Desktop, PairingWithEmptyTextsCountsAsPaired) {
    EXPECT_EQ(call("cmd_pair", R"({"token":"","shopId":""})"), R"("Paired successfully")");
    auto s = state->snapshot();
    EXPECT_EQ(s.auth_token, "");
    EXPECT_EQ(s.shop_id, "");
    EXPECT_EQ(call("cmd_pair", R"({"token":"t"})"), "error: Missing argument 'shopId' for command cmd_pair");
}

TEST_F(Desktop, ShowCommandsShowThenFocusOnTheMainThreadAndAnswerNull) {
    EXPECT_EQ(call("cmd_show_status"), "null");
    // The order matters: the window is shown before it is given the focus.
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show status", "focus status"}));
    shell.calls.clear();
    // With the window gone from the fake shell, the show is still asked for but no focus follows,
    // and the page gets null, not an error.
    shell.windows.erase("pos");
    EXPECT_EQ(call("cmd_show_pos"), "null");
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show pos"}));
}

// A network printer on 127.0.0.1 that takes one job.
struct OneJobPrinter {
    // Used for blocking calls only, so nobody runs it. The order of the three members matters: the
    // job's thread uses the other two, so it must start after them and end before they are
    // destroyed.
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor listens as soon as it is built, so a
    // client may connect before the thread reaches accept.
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    // Reads until the sender closes the connection; the end-of-file error that ends the read is
    // expected and dropped. The future is thus ready only once the whole job has arrived and the
    // connection is closed.
    std::future<std::string> job = std::async(std::launch::async, [this] {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        std::string bytes;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(bytes), ec);
        return bytes;
    });

    // A future from std::async waits for its task when destroyed, so a test in which nobody
    // connected would hang in accept. Nothing is needed when the result was already fetched (the
    // future is no longer valid) or the task has finished.
    ~OneJobPrinter() {
        if (!job.valid() || job.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
        asio::ip::tcp::socket unblock(io);  // an accept that never got its connection
        boost::system::error_code ec;
        // The local socket closes at the end of this body, before the members are destroyed. The
        // thread then reads zero bytes, ends, and lets the future go.
        unblock.connect(acceptor.local_endpoint(), ec);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

TEST_F(Desktop, CodePageChartGoesToTheConfiguredPrinter) {
    // The checks come in a fixed order: first the printer, then the code page.
    EXPECT_EQ(call("cmd_print_code_page_chart"), "error: No printer configured");
    OneJobPrinter sink;
    state->with([&](AppState& s) { s.printer_config = {"network", sink.address(), 58}; });
    // This refusal has to come before any connection is made: the sink accepts only one, and the
    // chart below needs it.
    EXPECT_EQ(call("cmd_print_code_page_chart"), "error: No code page is selected: receipts print in utf-8");

    state->with([](AppState& s) { s.printer_settings = {false, "CP866", 59}; });
    EXPECT_EQ(call("cmd_print_code_page_chart"), R"("Code page chart printed")");
    // The wait is bounded because get() would block for good if the job never came.
    ASSERT_EQ(sink.job.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The expected bytes are built from the same code page name and number as in the settings, and
    // the width 58 from the printer configuration.
    EXPECT_EQ(sink.job.get(), printer::build_code_page_chart(printer::text_encoding("CP866", 59), 58));

    std::string closed;
    {
        // Leaving the block closes the acceptor, so the address is well formed but nobody listens
        // on it any more.
        OneJobPrinter gone;
        closed = gone.address();
    }
    state->with([&](AppState& s) { s.printer_config.printer_address = closed; });
    auto failed = call("cmd_print_code_page_chart");
    // Only the start is compared, since the reason after the last colon is the system's own text.
    EXPECT_TRUE(failed.starts_with("error: Code page chart failed: Cannot connect to printer at " + closed + ": "))
        << failed;
}

TEST_F(Desktop, ReprintSendsTheLastReceiptAgainToTheConfiguredPrinter) {
    EXPECT_EQ(call("cmd_reprint_last"), "error: No printer configured");
    OneJobPrinter first;
    state->with([&](AppState& s) { s.printer_config = {"network", first.address(), 80}; });
    // A printer is configured now, but these queues have not printed a receipt yet.
    EXPECT_EQ(call("cmd_reprint_last"), "error: No receipt to reprint");

    printer::PrintJob job;
    job.kind = printer::JobKind::receipt;
    job.invoice_number = "INV-9";
    // The bytes come from a function called with a copy index that starts at 0, so the first copy
    // reads "copy 1".
    job.bytes = [](int index) { return "copy " + std::to_string(index + 1) + "\n"; };
    // The job skips the bridge and goes straight to the queues, which must remember it as the last
    // receipt for the command below.
    auto outcome = runtime.block_on(printers->run(first.address(), std::move(job)));
    ASSERT_EQ(outcome.end, printer::JobOutcome::End::done) << outcome.message;
    ASSERT_EQ(first.job.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.job.get(), "copy 1\n");

    // Laid out again, to the printer configured now.
    OneJobPrinter second;
    state->with([&](AppState& s) { s.printer_config.printer_address = second.address(); });
    EXPECT_EQ(call("cmd_reprint_last"), R"x("Receipt INV-9 printed again (1 copies)")x");
    ASSERT_EQ(second.job.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // "copy 1" again, not "copy 2": the reprint calls the job's function afresh from index 0.
    EXPECT_EQ(second.job.get(), "copy 1\n");
}

// The PNG's width from its IHDR, after the data: URL's Base64.
uint32_t png_width(const std::string& reply) {
    // The prefix includes the opening quote of the JSON text; the closing one is cut off below by
    // the - 1. A reply of another form gives 0, which no expected width equals.
    constexpr std::string_view prefix = R"("data:image/png;base64,)";
    if (!reply.starts_with(prefix)) return 0;
    auto png = platform::base64_decode(std::string_view(reply).substr(prefix.size(), reply.size() - prefix.size() - 1));
    // 24 bytes are the 8-byte signature, the chunk's length and type (4 each), then width and
    // height (4 each). The width therefore sits at bytes 16 to 19.
    if (!png || png->size() < 24 || !png->starts_with("\x89PNG")) return 0;
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended, which
    // would fill the upper bits with ones.
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*png)[i])); };
    // PNG numbers have the high byte first. A width of 384 is stored as 0, 0, 1, 128, which gives
    // 1 * 256 + 128.
    return byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
}

TEST_F(Desktop, PreviewOfTheTestReceiptWithTheFormsSettings) {
    // No printer needed, and nothing is sent: the form's paper width, unsaved.
    EXPECT_EQ(png_width(call("cmd_preview_test_receipt", R"({"paperWidth":58})")), 384u);
    // The encoding's name is accepted in lower case too.
    EXPECT_EQ(png_width(call("cmd_preview_test_receipt", R"({"paperWidth":80,"encoding":"cp866"})")), 576u);
    // A null encoding is allowed and counts as no choice, unlike an unknown name.
    EXPECT_EQ(png_width(call("cmd_preview_test_receipt", R"({"paperWidth":80,"encoding":null})")), 576u);
    auto refused = call("cmd_preview_test_receipt", R"({"paperWidth":80,"encoding":"klingon"})");
    EXPECT_TRUE(refused.starts_with("error: Unknown encoding 'klingon': use one of utf-8, ")) << refused;
    EXPECT_TRUE(call("cmd_preview_test_receipt", "{}").starts_with("error: ")) << "paperWidth is required";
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
    // The receipt must name the program's own address with its port and the printer's address. The
    // digit ruler is exactly 48 characters and a line feed, so it also shows that a full 80 mm
    // line is not wrapped.
    for (std::string part :
         {std::string("TEST PRINT"), std::string("192.168.1.10:3977"), sink.address(), std::string("80 mm, 48 columns"),
          std::string("123456789012345678901234567890123456789012345678\n")}) {
        EXPECT_NE(job.find(part), std::string::npos) << part << " in " << job;
    }
    // A successful test print marks the printer as connected. The failed one below has to clear
    // the flag again, so that check starts from true.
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

// Command names are matched exactly, including their case.
TEST_F(Desktop, UnknownAndMiscasedNamesAreNotHandled) {
    EXPECT_EQ(call("cmd_get_STATUS"), "error: Command cmd_get_STATUS not found");
    EXPECT_EQ(call("cmd_quit"), "error: Command cmd_quit not found");
}

TEST_F(Desktop, SetAutostartChecksItsArgument) {
    // A text is not converted to a boolean. The call fails at its argument, so the test leaves the
    // user's auto-start setting alone.
    EXPECT_EQ(call("cmd_set_autostart", R"({"enabled":"yes"})"),
              "error: Invalid argument 'enabled' for command cmd_set_autostart: expected a boolean");
}

// The result is true where the handler hid the window instead, and false for a label it does not
// know, in which case it must not touch the shell.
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

TEST_F(Desktop, TheSerialLineAndTheConnectionTypesOffered) {
    EXPECT_EQ(call("cmd_get_serial_line"), R"({"baud":9600,"flow":"none"})");
    struct Case {
        const char* args;
        const char* reply;
    };
    // The cases build on each other. The first gives only the baud rate and the second only the
    // flow, so each must keep the other's value. The third pairs a refused rate with a valid flow,
    // "none", which must not be taken over.
    const Case cases[] = {
        {R"({"baud":19200})", R"("Printer settings saved")"},
        {R"({"flow":"xon-xoff"})", R"("Printer settings saved")"},
        {R"({"baud":14400,"flow":"none"})",
         "error: Baud rate 14400 is not offered: use 9600, 19200, 38400, 57600 or 115200"},
        {R"({"flow":"dtr"})", "error: Flow control 'dtr' is not offered: use none, rts-cts or xon-xoff"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("cmd_set_serial_line", c.args), c.reply) << c.args;
    // The refused changes changed nothing, not even their valid half.
    EXPECT_EQ(call("cmd_get_serial_line"), R"({"baud":19200,"flow":"xon-xoff"})");

    // Two different refusals: a type nobody knows, and a known type that this system lacks.
    // Neither may change the configuration, which is still the default below.
    EXPECT_EQ(call("cmd_set_printer_config", R"({"connectionType":"parallel","address":"/dev/lp0","paperWidth":80})"),
              "error: Unknown connection type 'parallel': use network, usb, serial or windows");
    EXPECT_EQ(call("cmd_set_printer_config", R"({"connectionType":"windows","address":"Till","paperWidth":80})"),
              "error: Connection type windows is not available on this system");
    EXPECT_EQ(state->snapshot().printer_config, db::PrinterConfig{});
    EXPECT_EQ(call("cmd_set_printer_config", R"({"connectionType":"serial","address":"/dev/ttyS0","paperWidth":58})"),
              R"("Printer config saved")");
    EXPECT_EQ(state->snapshot().printer_config, (db::PrinterConfig{"serial", "/dev/ttyS0", 58}));
    // The printers found depend on the machine, so only the start of a JSON array is checked.
    EXPECT_TRUE(call("cmd_list_printers").starts_with("[")) << call("cmd_list_printers");
}

// Receipt settings from the status page: option texts as on the command line, header
// lines joined by LF, the logo as Base64; a refused value changes nothing.
TEST_F(Desktop, ReceiptSettingsThroughTheBridge) {
    EXPECT_EQ(call("cmd_get_receipt_settings"),
              R"({"decimals":0,"decimalMark":".","thousands":"none","currency":"","currencyPosition":"before",)"
              R"("columns":"auto","wrap":false,"header":[],"footer":[],"logoWidth":"auto","logoDither":"diffusion",)"
              R"("logo":null})");
    // A 16 x 2 black PNG.
    constexpr std::string_view k_png =
        "iVBORw0KGgoAAAANSUhEUgAAABAAAAACCAAAAAB0hgMtAAAAC0lEQVR4nGNgIAQAACIAAV64IdsAAAAASUVORK5CYII=";
    // Values go in as option texts and come back typed: "2" as the number 2, "on" as true. The
    // header's CR LF counts as one line end, and its final LF adds no empty third line.
    auto args = std::string(R"({"decimals":"2","decimalMark":",","thousands":"dot","currency":" kr",)") +
                R"("currencyPosition":"after","columns":"42","wrap":"on","header":"12 Main St\r\nVAT 1\n",)" +
                R"("footer":"Thanks","logo":")" + std::string(k_png) + R"("})";
    EXPECT_EQ(call("cmd_set_receipt_settings", args), R"("Receipt settings saved")");
    // The logo width and dither were not given and keep their defaults. The logo comes back as its
    // size only, not as the image.
    EXPECT_EQ(call("cmd_get_receipt_settings"),
              R"({"decimals":2,"decimalMark":",","thousands":"dot","currency":" kr","currencyPosition":"after",)"
              R"("columns":42,"wrap":true,"header":["12 Main St","VAT 1"],"footer":["Thanks"],"logoWidth":"auto",)"
              R"("logoDither":"diffusion","logo":{"width":16,"height":2}})");
    auto settings = state->snapshot().receipt_settings;
    // The space before "kr" belongs to the currency text that was saved; the formatter adds none.
    EXPECT_EQ(printer::format_money(1234.5, settings->money), "1.234,50 kr");
    // One bit per dot: 16 dots are 2 bytes a row, and 2 rows make 4 bytes, with set bits for
    // black.
    EXPECT_EQ(settings->logo->dots, std::string(4, '\xFF'));

    // The second case has a valid member beside the bad one, the fourth has six header lines, and
    // the last gives decimals as a number where a text is required.
    for (auto bad : {R"({"decimals":"9"})", R"({"columns":"auto","wrap":"maybe"})", R"({"logo":"not base64!"})",
                     R"({"header":"1\n2\n3\n4\n5\n6"})", R"({"decimals":2})"}) {
        auto reply = call("cmd_set_receipt_settings", bad);
        EXPECT_TRUE(reply.starts_with("error: ")) << bad << " " << reply;
    }
    EXPECT_EQ(call("cmd_set_receipt_settings", R"({"decimals":"9"})"),
              "error: Receipt settings not saved: decimals must be 0, 1, 2 or 3, not '9'");
    EXPECT_EQ(state->snapshot().receipt_settings, settings) << "a refused change replaced the settings";

    // An empty header clears the lines and "none" removes the logo, while the footer, not
    // mentioned, must stay.
    EXPECT_EQ(call("cmd_set_receipt_settings", R"({"header":"","logo":"none"})"), R"("Receipt settings saved")");
    settings = state->snapshot().receipt_settings;
    EXPECT_TRUE(settings->header.empty());
    EXPECT_EQ(settings->footer, std::vector<std::string>{"Thanks"});
    EXPECT_EQ(settings->logo, nullptr);
}

// The settings view's "Printing from the browser": the machine's policy folders, read only.
TEST_F(Desktop, BrowserAccessNamesTheOriginTheCommandAndEachBrowser) {
    auto reply = Json::parse(call("cmd_get_browser_access"));
    auto origin = commands::browser_access::default_origin();
    EXPECT_EQ(reply["origin"], origin);
    EXPECT_EQ(reply["command"], "sudo korvel-pos browser-access allow");
    // The keys are gathered in the order the parsed object yields them, so their order is checked
    // too.
    std::vector<std::string> keys, names;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"origin", "command", "browsers"}));
    for (const auto& browser : reply["browsers"]) {
        names.push_back(browser["browser"]);
        // The folders belong to the machine that runs the test, so whether access is in place may
        // be either value.
        EXPECT_TRUE(browser["inPlace"].is_boolean());
        EXPECT_TRUE(browser["location"].get<std::string>().starts_with("/etc/")) << browser;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Chromium", "Google Chrome", "Microsoft Edge"}));
}

}  // namespace
}  // namespace korvel::app
