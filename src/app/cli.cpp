/*
 * Turns the words of the command line into one action and an exit code: the desktop program, the
 * headless bridge or a one-shot command. run_cli picks a function by the first word and hands it
 * the rest. Arguments are checked before the store is opened, so a mistyped command changes
 * nothing. A command that writes settings then loads the stored state with start_up, runs on a
 * small Runtime of its own and, once the change is stored, tells a running program about it. The
 * exit code is 2 for bad arguments, 1 for a failed command and 0 for success.
 */
#include "app/cli.hpp"

#include "app/headless.hpp"
#include "app/lan_access.hpp"
#include "app/services.hpp"
#include "app/settings.hpp"
#include "app/support_file.hpp"
#include "app/startup.hpp"
#include "autostart/autostart.hpp"
#include "commands/allowed_hosts.hpp"
#include "commands/browser_access.hpp"
#include "commands/commands.hpp"
#include "commands/lan_access.hpp"
#include "platform/terminal.hpp"
#include "http_server/request_decode.hpp"
#include "platform/process.hpp"
#include "preview/render.hpp"
#include "printer/layout.hpp"
#include "printer/code_page.hpp"
#include "printer/device.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "state/product.hpp"
#include "sync/sync.hpp"

#include <charconv>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <sstream>
#include <string_view>
#include <vector>

namespace korvel::app {
namespace {

// Printed unchanged by --help. The option names, values and ranges given here are enforced
// separately in the run_ functions below, so a change to one side needs the same change on the
// other.
constexpr std::string_view k_usage = R"(Usage:
  korvel-pos                 run the desktop program (headless when there is no display);
                             when it already runs, show its POS window
  korvel-pos --status        the same, showing the status window
  korvel-pos --headless      run the print bridge only: no windows, no tray
  korvel-pos sync            download the paired shop's stock once
  korvel-pos set-printer --address A [--paper-width N] [--connection-type T]
                       [--status-query on|off] [--encoding NAME [--code-page-number N]]
                       [--baud 9600|19200|38400|57600|115200] [--flow none|rts-cts|xon-xoff]
                       [--watch on|off]
                             save the printer configuration; without --address only the
                             other settings change. T is network (the default: A is
                             host[:port]), usb (A is a device node such as /dev/usb/lp0),
                             serial (A is a port such as /dev/ttyS0 or COM3, set to 8N1 at
                             --baud with --flow) or windows (A is a Windows printer's
                             name). NAME is utf-8 (the default) or a code page such as
                             CP437, CP858, CP1252, CP866, ISO-8859-15 (any letter case);
                             N is the printer's ESC t number for it when that differs
                             from Epson's; --watch: check the printer in the background
  korvel-pos list-printers [--json]
                             the USB printers, serial ports and Windows printers of this
                             computer (no network scan)
  korvel-pos pair --shop-id S
                             pair with a shop; the token is read from standard input
  korvel-pos set-receipt [--decimals 0..3] [--decimal-mark .|,]
                       [--thousands none|comma|dot|space|apostrophe]
                       [--currency TEXT] [--currency-position before|after]
                       [--columns auto|24..64] [--wrap on|off]
                       [--header TEXT]... [--footer TEXT]...
                       [--logo FILE|none] [--logo-width auto|DOTS]
                       [--logo-dither diffusion|threshold]
                             save the receipt settings; an option left out keeps its
                             value. --header and --footer take up to 5 lines each and
                             replace the stored ones ("" clears them); the logo is a
                             PNG or JPEG file, printed at most 384 dots wide on 58 mm
                             paper and 576 otherwise unless --logo-width says
  korvel-pos set-allowed-hosts [NAME ...]
                             host names the print server answers besides localhost, the
                             till's addresses and its own host name; none clears the list
  korvel-pos set-autostart on|off
                             start the program at logon, or no longer (the status
                             window's switch)
  korvel-pos set-lan-access off|key|open [--renew]
                             who may use the print server from other computers: nobody
                             (off), those sending the device key (key; --renew makes a
                             new key) or everyone (open, the default)
  korvel-pos repair-store    when the store cannot be opened: move the damaged file aside
                             (local.db.corrupt-<UTC time>) and start a fresh store
  korvel-pos set-pos-url URL the web POS address (http:// or https:// and a host)
  korvel-pos set-cloud-url URL
                             the cloud API address
  korvel-pos support-file --out FILE.zip
                             write the logs, the settings (without secrets), the last
                             job outcomes and the version into a zip file to send
  korvel-pos browser-access allow|remove|status [--origin ORIGIN] [--scope user|machine]
                             let the hosted POS (by default the build's origin) reach
                             the print server from Chromium, Chrome and Edge without
                             their prompt, through the browsers' managed policies
                             (Linux: needs root; Windows: the user's policies, or the
                             machine's for an administrator or with --scope machine)
  korvel-pos preview [--payload FILE|-] [--bytes FILE] [--width 58|80] --out FILE.png
                             draw a receipt as the printer would print it: a JSON receipt
                             (as the web POS sends it) laid out with the stored printer
                             settings, or raw ESC/POS bytes; --width is the paper in mm
                             (default: the stored paper width)
  korvel-pos --version       print the version
  korvel-pos --help          print this help

Environment: CLOUD_API_URL, POS_URL (they win over the saved addresses), KORVEL_LOG (info,
error, or target=level pairs joined by ",").
A command that changes a setting tells the running program, which applies it at once
("... saved and applied"); with no program running it says "... saved".
)";

// Code 2 lets a script tell a mistyped command from one that ran and failed, which gives 1. The
// text goes to standard error, so standard output carries replies only.
int usage_error(const std::string& text) {
    std::cerr << "korvel-pos: " << text << "\nTry 'korvel-pos --help'.\n";
    return 2;
}

// Parses "--name value" options of a subcommand into pairs; any other word is an error.
// Options in `repeatable` may be given more than once, each time a value of its own.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_options(
    const std::vector<std::string_view>& args, const std::vector<std::string_view>& known, std::string& error,
    const std::vector<std::string_view>& repeatable = {}) {
    // Kept in the order given, which matters for repeated options: the lines of --header are
    // handed on in the order they were typed.
    std::vector<std::pair<std::string, std::string>> options;
    for (size_t i = 0; i < args.size(); ++i) {
        auto arg = args[i];
        std::string_view name = arg, value;
        bool inline_value = false;
        // Only a word that starts with "--" is split, and at its first '=', so "--header=a=b"
        // gives the name --header and the value "a=b". "--header=" gives an empty value, which
        // still counts as given.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        // Tested before a value is taken, so a stray word is reported as itself and does not
        // swallow the word after it.
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            error = "unknown argument '" + std::string(arg) + "'";
            return std::nullopt;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                error = "option " + std::string(name) + " needs a value";
                return std::nullopt;
            }
            // The next word is the value whatever it looks like: "--header --footer" gives
            // --header the text "--footer". The loop then goes on after it.
            value = args[++i];
        }
        // A second value for an ordinary option is refused rather than letting the first or the
        // last one win silently.
        bool many = std::find(repeatable.begin(), repeatable.end(), name) != repeatable.end();
        for (const auto& [seen, unused] : options) {
            if (seen == name && !many) {
                error = "option " + std::string(name) + " given twice";
                return std::nullopt;
            }
        }
        options.emplace_back(std::string(name), std::string(value));
    }
    return options;
}

// Gives the first value under the name. Nothing means the option was left out, which callers treat
// differently from an empty value.
std::optional<std::string> option(const std::vector<std::pair<std::string, std::string>>& options,
                                  std::string_view name) {
    for (const auto& [key, value] : options) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Runs a one-shot command with the stored state; the reply goes to stdout.
int finish(const Result<std::string>& reply) {
    // Errors go to standard error with code 1, so a script that captures standard output gets a
    // reply only from a command that worked.
    if (!reply) {
        std::cerr << reply.error() << '\n';
        return 1;
    }
    std::cout << *reply << '\n';
    return 0;
}

// A stored change goes on to the running program, whose answer the reply tells.
int finish_setting(const Result<std::string>& reply, std::string_view key) {
    // The order of the two tests matters: a running program is told only after the change was
    // stored, as it would otherwise reload the old values. When it is not reached, the plain reply
    // is printed.
    if (!reply || !notify_running(key)) return finish(reply);
    return finish(applied_reply(*reply));
}

// The context of a one-shot command, which fails when its setting was not stored.
CommandContext one_shot(Runtime& runtime, const Started& started) {
    return {.runtime = runtime, .state = started.state, .db = started.db, .caller = Caller::one_shot};
}

// One-shot commands that write settings need the store: without it the change would
// be lost when the command exits.
std::optional<int> require_database(const Started& started) {
    // Nothing means go on; a number is the exit code, and callers return it at once, before they
    // create a Runtime.
    if (started.db) return std::nullopt;
    std::cerr << "Failed to initialize database: " << started.db_error << '\n';
    return 1;
}

// Parses an unsigned option value; false when it is not a whole number up to max.
template <class T>
bool parse_number(const std::string& text, T max, T& out) {
    // Read into the widest type and compared with max before the cast. For a uint8_t, "300" is
    // refused here; cast first, it would have become 44.
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing end with the end of the text refuses "12x", and ec reports an empty or overflowing
    // number. from_chars takes neither a sign nor leading spaces for an unsigned type, so "-1" and
    // " 5" fail too.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > max) return false;
    out = static_cast<T>(value);
    return true;
}

// Each member stays empty when its option was left out, so that one can be changed without the
// other.
struct SerialLineOptions {
    std::optional<uint32_t> baud;
    std::optional<std::string> flow;

    // Decides whether the serial line is saved at all, and whether set-printer without an address
    // has anything to do.
    bool given() const { return baud || flow; }
};

// --baud and --flow, refused as bad arguments when they are not among the offered values.
std::optional<SerialLineOptions> serial_line_options(const std::vector<std::pair<std::string, std::string>>& options,
                                                     std::string& error) {
    SerialLineOptions line;
    if (auto text = option(options, "--baud")) {
        uint32_t baud = 0;
        // The number is parsed with the full 32-bit range and then looked up among the offered
        // rates: 12345 is a valid number but is still refused.
        if (!parse_number<uint32_t>(*text, std::numeric_limits<uint32_t>::max(), baud) ||
            !printer::is_baud_rate(baud)) {
            error = "--baud must be 9600, 19200, 38400, 57600 or 115200, not '" + *text + "'";
            return std::nullopt;
        }
        line.baud = baud;
    }
    if (auto text = option(options, "--flow")) {
        // The parsed value is used only as a check; the text itself is handed on.
        if (!printer::parse_flow(*text)) {
            error = "--flow must be none, rts-cts or xon-xoff, not '" + *text + "'";
            return std::nullopt;
        }
        line.flow = *text;
    }
    return line;
}

// Works in two forms. With --address it saves the printer together with the other settings;
// without it only the settings and the serial line change. All options are checked before
// start_up, so a bad one among several leaves the store as it was.
int run_set_printer(const std::vector<std::string_view>& args) {
    std::string error;
    auto options = parse_options(args,
                                 {"--address", "--paper-width", "--connection-type", "--status-query", "--encoding",
                                  "--code-page-number", "--baud", "--flow", "--watch"},
                                 error);
    if (!options) return usage_error(error);

    // Collects only the options that were given. It stays empty when there were none, which the
    // checks below rely on.
    db::PrinterSettingsChange change;
    if (auto text = option(*options, "--status-query")) {
        if (*text != "on" && *text != "off")
            return usage_error("--status-query must be on or off, not '" + *text + "'");
        change.status_query = *text == "on";
    }
    if (auto text = option(*options, "--watch")) {
        if (*text != "on" && *text != "off") return usage_error("--watch must be on or off, not '" + *text + "'");
        change.watch = *text == "on";
    }
    if (auto name = option(*options, "--encoding")) {
        // A misspelt name is a bad argument like any other: refused before anything is opened.
        auto canonical = printer::canonical_encoding(*name);
        if (!canonical) return usage_error(canonical.error());
        change.encoding = std::move(*canonical);
    }
    if (auto text = option(*options, "--code-page-number")) {
        uint8_t number = 0;
        // The limit is that of the 8-bit number that is stored: 255 passes, 256 is refused.
        if (!parse_number<uint8_t>(*text, 255, number)) {
            return usage_error("--code-page-number must be a whole number from 0 to 255, not '" + *text + "'");
        }
        change.code_page_number = number;
    }

    auto line = serial_line_options(*options, error);
    if (!line) return usage_error(error);

    auto address = option(*options, "--address");
    if (!address) {
        // Without an address only the printer settings change; the configuration stays.
        if (change.empty() && !line->given()) return usage_error("set-printer needs --address");
        // These two describe the printer at an address and are saved only along with one. Without
        // this check they would be dropped without a word.
        for (const char* name : {"--paper-width", "--connection-type"}) {
            if (option(*options, name)) return usage_error(std::string(name) + " needs --address");
        }
    }
    // Used when an address comes without --paper-width. Setting an address again without the
    // option therefore puts the width at 80, whatever was stored before.
    uint32_t width = 80;
    if (auto text = option(*options, "--paper-width")) {
        // The widths of receipt printers; the page bridge keeps accepting any number.
        if (*text != "58" && *text != "80") return usage_error("--paper-width must be 58 or 80, not '" + *text + "'");
        width = *text == "58" ? 58 : 80;
    }
    // Like the width, a type left out is not taken from the store: it becomes network.
    auto type = option(*options, "--connection-type").value_or("network");
    if (auto known = commands::check_connection_type(type); !known) return usage_error(known.error());
    // Checked together with the type, since each type has its own form of address: a host for
    // network, a device node or a port name for others.
    if (address) {
        if (auto ok = check_printer_address(type, *address); !ok) return usage_error(ok.error());
    }

    start_logging();
    auto started = start_up();
    if (auto code = require_database(started)) return *code;
    Runtime runtime(1, 1);
    CommandContext ctx = one_shot(runtime, started);
    // The serial line has a command of its own and goes first. "--baud 9600 --watch on" saves the
    // line here and the watch setting below, and the running program is told once, after the
    // second.
    if (line->given()) {
        auto saved = runtime.block_on(commands::cmd_set_serial_line(ctx, line->baud, line->flow));
        // Stops when the line was not saved, or when it was all there was to save. Otherwise the
        // reply of the later command is the one printed.
        if (!saved || (!address && change.empty())) return finish_setting(saved, k_printer_settings);
    }
    if (!address) {
        return finish_setting(runtime.block_on(commands::cmd_set_printer_settings(ctx, std::move(change))),
                              k_printer_settings);
    }
    // The address and the other settings travel in one command here, so a single reply covers
    // both.
    return finish_setting(
        runtime.block_on(commands::cmd_set_printer(ctx, std::move(type), std::move(address), width, std::move(change))),
        k_printer_settings);
}

// The printers of this computer, one a line: type, address and label separated by tabs,
// then driver, port and data type for a Windows printer; or the JSON of GET /print/printers.
int run_list_printers(const std::vector<std::string_view>& args) {
    bool json = false;
    for (auto arg : args) {
        if (arg != "--json") return usage_error("unknown argument '" + std::string(arg) + "'");
        json = true;
    }
    // Logging alone is set up, without start_up: looking for printers needs nothing from the store
    // and works when it cannot be opened.
    log::install_from_environment();
    auto found = printer::find_printers();
    // Comes before the test for an empty list, so that a program reading the JSON gets JSON even
    // when no printer was found.
    if (json) {
        std::cout << commands::printers_reply(found).dump(2) << '\n';
        return 0;
    }
    if (found.empty()) {
        std::cout << "No printers found\n";
        return 0;
    }
    for (const auto& p : found) {
        std::cout << printer::connection_type_name(p.type) << '\t' << p.address << '\t' << p.label;
        // A line has three fields for USB and serial printers and six for a Windows printer, so a
        // script should look at the type before it reads the fourth.
        if (p.type == printer::ConnectionType::windows) {
            std::cout << '\t' << p.driver << '\t' << p.port << '\t' << p.data_type;
        }
        std::cout << '\n';
    }
    return 0;
}

int run_pair(const std::vector<std::string_view>& args) {
    std::string error;
    auto options = parse_options(args, {"--shop-id"}, error);
    if (!options) return usage_error(error);
    auto shop_id = option(*options, "--shop-id");
    if (!shop_id) return usage_error("pair needs --shop-id (the token is read from standard input)");

    // The token never comes from the command line, where other users could read it, and
    // is not shown on the screen as it is typed.
    std::string token;
    // A person at a terminal types one line unseen; input from a pipe or a file is read to its end
    // instead.
    if (platform::stdin_is_terminal()) {
        auto typed = platform::read_hidden_line("Cloud access token: ");
        if (!typed) return usage_error("no token was typed");
        token = std::move(*typed);
    } else {
        token.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        // Removes one line ending, the '\n' first and then the '\r' before it: "abc\r\n" becomes
        // "abc". In the other order the '\r' would stay in the token. Spaces and further line ends
        // are kept.
        if (token.ends_with('\n')) token.pop_back();
        if (token.ends_with('\r')) token.pop_back();
    }

    start_logging();
    auto started = start_up();
    if (auto code = require_database(started)) return *code;
    Runtime runtime(1, 1);
    return finish_setting(
        runtime.block_on(commands::cmd_pair(one_shot(runtime, started), std::move(token), std::move(*shop_id))),
        k_pairing_settings);
}

// One sync with the stored pairing. Without the store the sync answers for itself
// ("Not paired yet", since no pairing could be loaded).
int run_sync(const std::vector<std::string_view>& args) {
    if (!args.empty()) return usage_error("unknown argument '" + std::string(args.front()) + "'");
    start_logging();
    auto started = start_up();
    // The Runtime lives until the function returns, and block_on waits for the sync, so the
    // command has finished before the process ends.
    Runtime runtime(1, 1);
    auto result = runtime.block_on(sync::cmd_sync_now(one_shot(runtime, started)));
    // Logged before it is printed, so the outcome of a sync run by a scheduler can be found in the
    // log too.
    log_sync_outcome(result);
    return finish(result);
}

// The host names the print server answers besides its own (DNS names a shop gives the
// till); no name clears the list. The running program reads them when it starts.
int run_set_allowed_hosts(const std::vector<std::string_view>& args) {
    std::vector<std::string> names;
    for (auto arg : args) {
        // An empty result marks a word that is not a host name. It serves only as a check: the
        // name goes on as it was typed. One bad name refuses the whole list, so no part of it is
        // stored.
        if (commands::normalise_host_name(arg).empty()) {
            return usage_error("'" + std::string(arg) + "' is not a host name");
        }
        names.emplace_back(arg);
    }
    start_logging();
    auto started = start_up();
    if (auto code = require_database(started)) return *code;
    Runtime runtime(1, 1);
    auto reply = runtime.block_on(commands::cmd_set_allowed_hosts(one_shot(runtime, started), std::move(names)));
    // Returned before a running program is told and before the reply's text is read, since a
    // failed result has none.
    if (!reply) return finish(reply);
    if (notify_running(k_allowed_hosts_settings)) return finish(*reply + " and applied");
    return finish(*reply + "; the print server uses them from its next start");
}

// The status window's auto-start switch from a prompt or an installer: the same
// registration and texts as cmd_set_autostart.
int run_set_autostart(const std::vector<std::string_view>& args) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return usage_error("set-autostart needs on or off");
    start_logging();
    const bool enabled = args[0] == "on";
    // The registration is made directly, without start_up, so this command also works when the
    // store cannot be opened.
    if (auto done = autostart::set_autostart(enabled); !done) return finish(fail(done.error()));
    return finish(std::string(enabled ? "Auto-start enabled" : "Auto-start disabled"));
}

// Who may use the print server from other computers; the reply names the mode and, in
// "key" mode, prints the device key.
int run_set_lan_access(const std::vector<std::string_view>& args) {
    if (args.empty()) return usage_error("set-lan-access needs off, key or open");
    // The mode has to be the first word: with "--renew key" the word "--renew" is taken for the
    // mode and refused.
    auto mode = db::parse_lan_access(args.front());
    if (!mode) return usage_error("set-lan-access takes off, key or open, not '" + std::string(args.front()) + "'");
    bool renew = false;
    for (auto arg : std::vector<std::string_view>(args.begin() + 1, args.end())) {
        // The second half of the test refuses a repeated --renew.
        if (arg != "--renew" || renew) return usage_error("unknown argument '" + std::string(arg) + "'");
        renew = true;
    }
    // A new key has a meaning only in the mode that asks for one, so "open --renew" is refused
    // rather than leaving the user to think that a key was made.
    if (renew && *mode != db::LanAccess::key) return usage_error("--renew goes with key");
    start_logging();
    auto started = start_up();
    if (auto code = require_database(started)) return *code;
    Runtime runtime(1, 1);
    // Without --renew the stored key is kept, so devices already set up with it go on working when
    // the mode is set again.
    auto settings = runtime.block_on(commands::cmd_set_lan_access(
        one_shot(runtime, started), *mode, renew ? commands::DeviceKey::renew : commands::DeviceKey::keep));
    // finish takes a result holding a string, so the error of a result of another type is carried
    // over through fail.
    if (!settings) return finish(fail(settings.error()));
    auto message = commands::lan_access_message(*settings);
    // A message of one line has no '\n', and find then gives npos. The minimum turns that into the
    // end of the text, where insert appends; npos itself would make insert throw.
    if (notify_running(k_lan_access_settings)) {
        // After the mode's line, so that the key stays a line of its own.
        message.insert(std::min(message.find('\n'), message.size()), "; applied by the running program");
    }
    return finish(message);
}

// The way out of a damaged store without a file manager; the file is moved aside, never deleted.
int run_repair_store(const std::vector<std::string_view>& args) {
    if (!args.empty()) return usage_error("unknown argument '" + std::string(args.front()) + "'");
    start_logging();
    auto started = start_up();
    // A store that opens is never moved, so running this by mistake loses nothing. It counts as
    // success, with code 0.
    if (started.db) return finish(std::string("The store opens normally: nothing to repair"));
    auto repaired = db::repair_store();
    if (!repaired) return finish(fail(repaired.error()));
    auto message = db::repaired_store_message(*repaired);
    // A running program may still hold the old store, so it is told to open the fresh one. The
    // sentence is added only when it was reached.
    if (notify_running(k_store_reopen)) message += " The running program uses the fresh store now.";
    return finish(message);
}

// Serves set-pos-url and set-cloud-url. The command's name is used only in the error text; which
// selects the address that is stored.
int run_set_address(Address which, std::string_view command, const std::vector<std::string_view>& args) {
    if (args.size() != 1)
        return usage_error(std::string(command) + " needs one address, such as https://pos.example.com");
    std::string url(args.front());
    if (auto ok = check_address(url); !ok) return usage_error(ok.error());
    start_logging();
    auto started = start_up();
    if (auto code = require_database(started)) return *code;
    Runtime runtime(1, 1);
    // The key sent to the running program has to belong to the address just stored, or it would
    // reload the other one.
    return finish_setting(runtime.block_on(cmd_set_address(one_shot(runtime, started), which, url)),
                          which == Address::pos ? k_pos_url_key : k_cloud_url_key);
}

int run_support_file(const std::vector<std::string_view>& args) {
    std::string error;
    auto options = parse_options(args, {"--out"}, error);
    if (!options) return usage_error(error);
    auto out = option(*options, "--out");
    if (!out) return usage_error("support-file needs --out FILE.zip");
    start_logging();
    auto started = start_up();
    // There is no require_database here: started.db is passed on as it is, so the command also
    // runs when the store did not open, which is when such a file is wanted.
    return finish(write_support_file(started.state, started.db, *out));
}

// The browsers' managed policies for the POS origin. Needs neither the store nor the
// running program: the browsers read the policies themselves.
int run_browser_access(const std::vector<std::string_view>& args) {
    // The action is the first word and the options follow it, so "--scope user allow" is refused
    // with "--scope" as the unknown action.
    if (args.empty()) return usage_error("browser-access needs allow, remove or status");
    auto action = args.front();
    if (action != "allow" && action != "remove" && action != "status") {
        return usage_error("browser-access needs allow, remove or status, not '" + std::string(action) + "'");
    }
    std::string error;
    auto options = parse_options({args.begin() + 1, args.end()}, {"--origin", "--scope"}, error);
    if (!options) return usage_error(error);
    // Stays automatic when --scope is left out, which leaves the choice between user and machine
    // to the code that writes the policies.
    auto scope = commands::browser_access::PolicyScope::automatic;
    if (auto text = option(*options, "--scope")) {
        if (*text != "user" && *text != "machine")
            return usage_error("--scope must be user or machine, not '" + *text + "'");
        // Reading the status takes no scope, so the option is refused here rather than ignored.
        if (action == "status") return usage_error("--scope is for allow and remove");
        scope = *text == "user" ? commands::browser_access::PolicyScope::user
                                : commands::browser_access::PolicyScope::machine;
    }
    // The built-in origin goes through the same normalising as a typed one, so the three actions
    // below see one form of it.
    auto origin = commands::browser_access::normalise_origin(
        option(*options, "--origin").value_or(commands::browser_access::default_origin()));
    if (!origin) return usage_error(origin.error());

    // The action was checked above, so what is left after allow and remove is status.
    if (action == "allow") return finish(commands::browser_access::allow(*origin, scope));
    if (action == "remove") return finish(commands::browser_access::remove(*origin, scope));
    auto states = commands::browser_access::status(*origin);
    if (!states) return finish(fail(states.error()));
    return finish(commands::browser_access::status_text(*origin, *states));
}

// The whole of a file, or of standard input for "-".
Result<std::string> read_input(const std::string& path, std::string_view what) {
    // The argument what opens each error text: "Receipt" gives "Receipt not read: cannot open" and
    // the path.
    std::ostringstream content;
    // A file that is really named "-" can still be read as "./-".
    if (path == "-") {
        content << std::cin.rdbuf();
        if (std::cin.bad()) return fail(std::string(what) + " not read: standard input failed");
        return content.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string(what) + " not read: cannot open " + path);
    // Copies the whole buffer in one step, without stopping at line ends or zero bytes, which raw
    // printer bytes may contain. Nothing is inserted for an empty file, and the result is then an
    // empty string.
    content << in.rdbuf();
    if (in.bad()) return fail(std::string(what) + " not read: reading " + path + " failed");
    return content.str();
}

// A receipt or raw bytes drawn into a PNG file; nothing is printed. A receipt is laid
// out as its first copy with the stored paper width, text encoding and receipt settings.
int run_preview(const std::vector<std::string_view>& args) {
    // Both kinds of input end as printer bytes: a receipt is laid out into them first, raw ones
    // are taken as they are. From there one path draws them and writes the picture.
    std::string error;
    auto options = parse_options(args, {"--payload", "--bytes", "--width", "--out"}, error);
    if (!options) return usage_error(error);
    auto payload_path = option(*options, "--payload");
    auto bytes_path = option(*options, "--bytes");
    auto out_path = option(*options, "--out");
    // Equal means that both were given or neither was, and one comparison refuses both cases.
    if (payload_path.has_value() == bytes_path.has_value()) {
        return usage_error("preview needs either --payload or --bytes");
    }
    // The test for an empty name catches "--out=", which parse_options accepts as a value.
    if (!out_path || out_path->empty()) return usage_error("preview needs --out FILE.png");
    uint32_t width = 0;
    auto width_text = option(*options, "--width");
    // Unlike set-printer, this takes any whole number that fits 32 bits, not only 58 and 80.
    if (width_text && !parse_number(*width_text, std::numeric_limits<uint32_t>::max(), width)) {
        return usage_error("--width must be the paper width in millimetres, such as 58 or 80, not '" + *width_text +
                           "'");
    }

    log::install_from_environment();
    auto started = start_up();
    // The three values are copied out in one call, so they belong to the same state and can be
    // used after it returns. There is no require_database before it: a preview stores nothing and
    // uses whatever state start_up gave.
    auto [stored_width, encoding, receipt] = started.state->with([](const AppState& s) {
        return std::tuple{s.printer_config.paper_width,
                          printer::text_encoding(s.printer_settings.encoding, s.printer_settings.code_page_number),
                          s.receipt_settings};
    });
    // The option wins over the stored width. It is the text that is tested, not the number, so
    // "--width 0" counts as given.
    if (!width_text) width = stored_width;

    std::string bytes;
    if (payload_path) {
        auto body = read_input(*payload_path, "Receipt");
        if (!body) return finish(fail(body.error()));
        auto payload = http_server::decode_print_receipt(*body);
        // The message can quote parts of the input, which need not be valid UTF-8, so it is made
        // printable first.
        if (!payload) return finish(fail("Receipt not read: " + text::utf8_or_replacement(payload.error().message)));
        bytes = printer::build_copy(*payload, width, 0, encoding, *receipt);
    } else {
        auto raw = read_input(*bytes_path, "Bytes");
        if (!raw) return finish(fail(raw.error()));
        bytes = std::move(*raw);
    }
    // The drawing gets the same width and encoding as the layout above. With another width or
    // table, lines would wrap elsewhere and bytes would turn into other letters than on paper.
    auto drawn = preview::picture(bytes, preview::printer_options(width, encoding, receipt->columns));
    if (!drawn) return finish(fail("Preview failed: " + drawn.error()));
    // Written to standard error and before the height is tested, so the notes are seen even when
    // no picture is saved.
    for (const auto& note : drawn->notes) std::cerr << "note: " << note << '\n';
    // Ends before the output file is opened, so an earlier picture under that name is kept.
    if (drawn->too_tall) return finish(fail(std::string(preview::k_too_tall)));
    std::ofstream out(*out_path, std::ios::binary | std::ios::trunc);
    out.write(drawn->png.data(), static_cast<std::streamsize>(drawn->png.size()));
    // Closed before the test below, because the last buffered bytes are written only now. A full
    // disk may show up at this point and not at the write.
    out.close();
    if (!out) return finish(fail("Preview not written: cannot write " + *out_path));
    return finish("Preview written to " + *out_path + " (" + std::to_string(drawn->width) + " x " +
                  std::to_string(drawn->height) + " dots)");
}

// The receipt settings; a running program is told to reload them.
int run_set_receipt(const std::vector<std::string_view>& args) {
    // The names are kept without dashes, as printer::set_option takes them. --logo is left out
    // since its value names a file that has to be read first.
    constexpr std::string_view k_settable[] = {
        "decimals", "decimal-mark", "thousands", "currency",   "currency-position", "columns",
        "wrap",     "header",       "footer",    "logo-width", "logo-dither"};
    std::vector<std::string_view> known = {"--logo"};
    std::vector<std::string> names;
    for (auto name : k_settable) names.push_back("--" + std::string(name));
    // known holds views into the strings of names, so they are taken only after the list is
    // complete. A later push_back could move the strings and leave the views pointing at freed
    // memory.
    known.insert(known.end(), names.begin(), names.end());
    std::string error;
    auto options = parse_options(args, known, error, {"--header", "--footer"});
    if (!options) return usage_error(error);
    // Without this, the command would go on to save an empty change and report success.
    if (options->empty()) return usage_error("set-receipt needs at least one option");

    printer::ReceiptSettingsChange change;
    std::optional<std::string> logo_file;
    for (const auto& [name, value] : *options) {
        // --logo can be given only once, so a change never asks for both removing the logo and
        // setting one.
        if (name == "--logo") {
            if (value == "none") {
                change.remove_logo = true;
            } else {
                logo_file = value;
            }
            continue;
        }
        // Skips the two dashes. Values are applied in the order they were typed, so repeated
        // --header options keep the order of their lines.
        if (auto ok = printer::set_option(change, std::string_view(name).substr(2), value); !ok) {
            // The text from set_option starts with the bare option name, so the dashes are put
            // back in front of it.
            return usage_error("--" + ok.error());
        }
    }
    if (logo_file) {
        std::ifstream file(text::path_from_utf8(*logo_file), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // A file that could not be opened has its fail bit set without the end-of-file bit, and is
        // refused. One that opens but is empty passes, with no bytes.
        if (!file && !file.eof()) {
            std::cerr << "Logo not set: cannot read " << *logo_file << '\n';
            return 1;
        }
        // Moved rather than copied, as the picture's bytes are not needed here again.
        change.logo_file = std::move(bytes);
    }

    start_logging();
    auto started = start_up();
    if (auto code = require_database(started)) return *code;
    Runtime runtime(1, 1);
    return finish_setting(
        runtime.block_on(commands::cmd_set_receipt_settings(one_shot(runtime, started), std::move(change))),
        k_receipt_settings);
}

}  // namespace

int run_cli(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // "--status" counts only when it stands alone. With another word after it, it matches no
    // command below and ends as an unknown argument.
    if (args.empty() || (args.size() == 1 && args.front() == "--status")) {
        // Asked before any window is made. Without a display "--status" runs headless as well,
        // since there is nowhere to show the window.
        if (!platform::has_display()) return run_headless(HeadlessReason::no_display);
        // The only word that gets here is "--status", so a list that is not empty means that the
        // status window was asked for.
        return run_desktop({.show_status = !args.empty()});
    }
    // There is at least one word here, as the empty list was dealt with above.
    auto command = args.front();
    std::vector<std::string_view> rest(args.begin() + 1, args.end());
    // Words after --help or --version are ignored, so adding --help first to any command line
    // shows the help and runs nothing.
    if (command == "--help" || command == "-h") {
        std::cout << k_usage;
        return 0;
    }
    if (command == "--version" || command == "-V") {
        std::cout << "korvel-pos " << k_version << "\n";
        return 0;
    }
    if (command == "--headless") {
        // Refused so that "--headless sync" does not start the bridge in place of the sync that
        // was meant.
        if (!rest.empty()) return usage_error("unknown argument '" + std::string(rest.front()) + "'");
        return run_headless(HeadlessReason::asked);
    }
    // Commands are compared whole and with their letter case. A new one needs a line here, its own
    // run_ function and an entry in the usage text.
    if (command == "set-printer") return run_set_printer(rest);
    if (command == "pair") return run_pair(rest);
    if (command == "list-printers") return run_list_printers(rest);
    if (command == "sync") return run_sync(rest);
    if (command == "browser-access") return run_browser_access(rest);
    if (command == "set-allowed-hosts") return run_set_allowed_hosts(rest);
    if (command == "set-autostart") return run_set_autostart(rest);
    if (command == "set-receipt") return run_set_receipt(rest);
    if (command == "set-lan-access") return run_set_lan_access(rest);
    if (command == "repair-store") return run_repair_store(rest);
    // The same function serves both address commands; the first argument tells them apart.
    if (command == "set-pos-url") return run_set_address(Address::pos, command, rest);
    if (command == "set-cloud-url") return run_set_address(Address::cloud, command, rest);
    if (command == "support-file") return run_support_file(rest);
    if (command == "preview") return run_preview(rest);
    // Reached by a misspelt command and by an option placed before the command.
    return usage_error("unknown argument '" + std::string(command) + "'");
}

}  // namespace korvel::app
