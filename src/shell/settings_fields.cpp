/*
 * Builds the table of rows behind the settings window and hands it out through setting_fields(),
 * beside the list of pages from settings_pages(). A row ties a control to a command's JSON reply
 * through its fill function; rows that can be edited also have a save function that writes into
 * the arguments of a save command. Rows that name the same save command add to one argument
 * object, so some of them read what an earlier row put there, and row order matters. The add_
 * functions append groups of rows, and make_fields() calls them in the order in which the rows are
 * to stand. The small helpers at the top turn missing or oddly typed JSON into plain defaults, so
 * that an incomplete reply still gives a usable field.
 */
#include "shell/settings_fields.hpp"

#include "commands/printer_address.hpp"

namespace korvel::shell {
namespace {

// These names serve both as the commands that rows load from or save to and as keys into the
// replies and calls. They view string literals, which live as long as the program, so rows and
// lambdas can hold them without a copy.
constexpr std::string_view k_status = "cmd_get_status";
constexpr std::string_view k_printer_settings = "cmd_get_printer_settings";
constexpr std::string_view k_set_printer = "cmd_set_printer_config";
constexpr std::string_view k_list_printers = "cmd_list_printers";
constexpr std::string_view k_set_printer_watch = "cmd_set_printer_watch";
constexpr std::string_view k_serial_line = "cmd_get_serial_line";
constexpr std::string_view k_set_serial_line = "cmd_set_serial_line";
constexpr std::string_view k_browser_access = "cmd_get_browser_access";
constexpr std::string_view k_receipt_settings = "cmd_get_receipt_settings";
constexpr std::string_view k_set_receipt = "cmd_set_receipt_settings";
constexpr std::string_view k_app_settings = "cmd_get_app_settings";
constexpr std::string_view k_set_pos_url = "cmd_set_pos_url";
constexpr std::string_view k_set_cloud_url = "cmd_set_cloud_url";
constexpr std::string_view k_lan_access = "cmd_get_lan_access";
constexpr std::string_view k_set_lan_access = "cmd_set_lan_access";

// Gives the fallback for a non-object, a missing member and a member that is not a string:
// {"connectionType": 5} reads as the fallback, not as "5". Use shown() where a number should come
// out as text.
std::string text_member(const Json& object, const char* key, std::string fallback = "") {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Returns a reference into status, or to one shared empty object when there is no usable
// configuration. The caller's status must therefore outlive the result; a temporary passed here
// would leave it dangling.
const Json& printer_config(const Json& status) {
    static const Json empty = Json::object();
    if (!status.is_object()) return empty;
    auto it = status.find("printerConfig");
    return it != status.end() && it->is_object() ? *it : empty;
}

std::string trimmed(const std::string& text) {
    // For "  a b \n" first is 2 and the last kept character is at 4, so substr takes 4 - 2 + 1 = 3
    // characters, "a b". Text of nothing but blanks has no first character and returns early,
    // before npos could enter the sum.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool has_choice(const FieldState& state, const std::string& value) {
    for (const auto& choice : state.choices) {
        if (choice.first == value) return true;
    }
    return false;
}

// The kinds differ by platform: "windows" exists in the Windows build and "usb" in the others. A
// configuration may still hold a kind absent from this list, which the fill of row 201 covers.
std::vector<std::pair<std::string, std::string>> printer_kinds() {
#ifdef _WIN32
    return {{"network", "Network (TCP)"}, {"serial", "Serial port"}, {"windows", "Windows printer"}};
#else
    return {{"network", "Network (TCP)"}, {"usb", "USB"}, {"serial", "Serial port"}};
#endif
}

// A member as text, whatever its JSON type ("auto", 2, ".").
std::string shown(const Json& object, const char* key) {
    // The const operator[] below needs a member that exists, so contains() has to come first.
    // Strings are taken without quotes, null becomes empty, and other values go through dump(), so
    // 9600 gives "9600".
    if (!object.is_object() || !object.contains(key)) return "";
    const auto& value = object[key];
    return value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
}

FieldState choices_of(std::vector<std::pair<std::string, std::string>> choices, std::string value) {
    FieldState state;
    state.choices = std::move(choices);
    state.value = std::move(value);
    // A stored value outside the fixed list is added with itself as its label. A baud rate of
    // "14400", for example, joins the five listed ones and stays selected, so opening and saving
    // the page does not swap it for another. An empty value adds nothing and leaves no choice
    // selected.
    if (!state.value.empty() && !has_choice(state, state.value)) state.choices.emplace_back(state.value, state.value);
    return state;
}

// The printers this computer has, offered beside the kind and address that they fill in.
void add_found_printers(std::vector<SettingField>& fields) {
    fields.push_back({206,
                      "Printers found",
                      FieldKind::choice,
                      k_list_printers,
                      [](const Json& found, const Replies& replies) {
                          FieldState state;
                          // The first choice has an empty value and is what shows while no found
                          // printer matches the stored one.
                          state.choices = {{"", "Choose one to fill in the kind and address"}};
                          auto status = replies.find(k_status);
                          const Json none;
                          // Both sides of the conditional are const Json lvalues, so no temporary
                          // is made and config refers into none or the status reply, which both
                          // outlive it. Without a status reply, config is the shared empty object.
                          const auto& config = printer_config(status == replies.end() ? none : status->second);
                          const auto stored = text_member(config, "connectionType", "network") + "\n" +
                                              text_member(config, "printerAddress");
                          if (!found.is_array()) return state;
                          for (const auto& printer : found) {
                              const auto type = text_member(printer, "connectionType");
                              const auto address = text_member(printer, "address");
                              // An entry needs both halves, since choosing it fills two fields.
                              if (type.empty() || address.empty()) continue;
                              state.choices.emplace_back(type + "\n" + address, text_member(printer, "label", address));
                              if (type + "\n" + address == stored) state.value = stored;
                          }
                          return state;
                      },
                      "",
                      {}});
    fields.back().fills = [](const std::string& chosen) -> std::vector<std::pair<int, std::string>> {
        const auto split = chosen.find('\n');
        if (split == std::string::npos) return {};
        return {{201, chosen.substr(0, split)}, {202, chosen.substr(split + 1)}};
    };
}

// A serial printer's line, saved before the configuration and only for a serial printer.
void add_serial_line(std::vector<SettingField>& fields) {
    // Looks at the arguments gathered for the printer configuration, not at the stored kind, so
    // switching to serial in this same Save already counts. If that command has no arguments, the
    // empty object gives "" and the answer is no.
    auto serial_chosen = [](const Json& calls) {
        const auto& config = calls.value(std::string(k_set_printer), Json::object());
        return config.value("connectionType", "") == "serial";
    };
    // The baud rate and the flow control go out in one call, since both rows name the same save
    // command. Both carry save_first and serial_chosen, so that either row alone states how that
    // command is to be called.
    fields.push_back({207, "Baud rate", FieldKind::choice, k_serial_line,
                      [](const Json& line, const Replies&) {
                          return choices_of({{"9600", "9600 baud"},
                                             {"19200", "19200 baud"},
                                             {"38400", "38400 baud"},
                                             {"57600", "57600 baud"},
                                             {"115200", "115200 baud"}},
                                            shown(line, "baud"));
                      },
                      k_set_serial_line,
                      [](Json& args, const FieldState& entered, const Json&) {
                          // The choice's text goes back as a number: "9600" becomes 9600. With
                          // nothing chosen the argument is left out instead of being sent empty.
                          if (!entered.value.empty()) args["baud"] = std::stoul(entered.value);
                      },
                      SettingsPage::printer, 2, 1, false, true, serial_chosen});
    fields.push_back({208, "Flow control", FieldKind::choice, k_serial_line,
                      [](const Json& line, const Replies&) {
                          return choices_of(
                              {{"none", "No flow control"}, {"rts-cts", "RTS/CTS"}, {"xon-xoff", "XON/XOFF"}},
                              shown(line, "flow"));
                      },
                      k_set_serial_line,
                      [](Json& args, const FieldState& entered, const Json&) {
                          if (!entered.value.empty()) args["flow"] = entered.value;
                      },
                      SettingsPage::printer, 2, 1, false, true, serial_chosen});
}

// Whether the browsers let the hosted POS print without their prompt, and the command that grants it.
void add_browser_access(std::vector<SettingField>& fields) {
    fields.push_back({209,
                      "",
                      FieldKind::info,
                      k_browser_access,
                      [](const Json& access, const Replies&) {
                          FieldState state;
                          // A reply without a list of browsers leaves the text empty, so the field
                          // makes no statement about access at all.
                          if (!access.is_object() || !access.contains("browsers") || !access["browsers"].is_array()) {
                              return state;
                          }
                          // Short names ("Chrome", "Edge"), as the page has them.
                          std::vector<std::string> allowed, missing;
                          for (const auto& browser : access["browsers"]) {
                              auto name = text_member(browser, "browser");
                              // Cuts the maker from the front of the name: "Google Chrome" becomes
                              // "Chrome" and "Microsoft Edge" becomes "Edge". Other names stay
                              // whole.
                              for (std::string_view maker : {"Google ", "Microsoft "}) {
                                  if (name.starts_with(maker)) name.erase(0, maker.size());
                              }
                              // The is_object() test guards value(), which throws on other JSON
                              // types. A browser without "inPlace" counts as missing.
                              const bool in_place = browser.is_object() && browser.value("inPlace", false) == true;
                              (in_place ? allowed : missing).push_back(name);
                          }
                          auto joined = [](const std::vector<std::string>& names) {
                              std::string text;
                              for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
                              return text;
                          };
                          std::string text = "Printing from the browser: ";
                          if (missing.empty()) {
                              text += "allowed for " + text_member(access, "origin") + ".";
                          } else if (allowed.empty()) {
                              text += "not allowed: the browsers ask first.";
                          } else {
                              text += "allowed in " + joined(allowed) + " only.";
                          }
                          // The command is shown as long as one browser is missing, also when
                          // others are allowed. With Chrome allowed and Edge missing, the text is
                          // "Printing from the browser: allowed in Chrome only." followed by a
                          // second line with the command.
                          if (!missing.empty()) text += "\nTo allow it: " + text_member(access, "command");
                          state.value = std::move(text);
                          return state;
                      },
                      "",
                      {},
                      SettingsPage::printer,
                      1,
                      3});
}

// Drops each carriage return, so "a\r\nb" from an edit box becomes "a\nb", the LF form that
// FieldKind::lines uses for its value.
std::string unix_lines(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

void add_receipt_fields(std::vector<SettingField>& fields) {
    using Choices = std::vector<std::pair<std::string, std::string>>;
    // Each member goes back as the text its command-line option takes.
    auto member = [&](int id, std::string_view label, const char* key, Choices choices, int span = 3) {
        const FieldKind kind = choices.empty() ? FieldKind::text : FieldKind::choice;
        fields.push_back({id, label, kind, k_receipt_settings,
                          [key, choices](const Json& settings, const Replies&) {
                              if (choices.empty()) {
                                  FieldState state;
                                  state.value = shown(settings, key);
                                  return state;
                              }
                              return choices_of(choices, shown(settings, key));
                          },
                          k_set_receipt,
                          [key](Json& args, const FieldState& entered, const Json&) { args[key] = entered.value; },
                          SettingsPage::receipt, span});
    };
    member(221, "Decimals", "decimals", {{"0", "0"}, {"1", "1"}, {"2", "2"}, {"3", "3"}});
    member(222, "Decimal mark", "decimalMark", {{".", "."}, {",", ","}});
    member(223, "Thousands", "thousands",
           {{"none", "none"}, {"comma", "1,000"}, {"dot", "1.000"}, {"space", "1 000"}, {"apostrophe", "1'000"}});
    // The currency goes as typed: a shop that wants a space gives it.
    member(224, "Currency", "currency", {});
    member(225, "Currency goes", "currencyPosition", {{"before", "before"}, {"after", "after"}});
    member(226, "Columns", "columns", {});
    // Replaces the save that member() gave row 226, and so must directly follow that call, while
    // the row is still the last one. Blanks around the number are removed, and an emptied box asks
    // for "auto" instead of sending an empty text.
    fields.back().save = [](Json& args, const FieldState& entered, const Json&) {
        auto columns = trimmed(entered.value);
        args["columns"] = columns.empty() ? "auto" : columns;
    };
    // The reply holds a boolean, but the save command gets "on" or "off", like the text arguments
    // of the other receipt rows.
    fields.push_back(
        {227, "Wrap long lines", FieldKind::check, k_receipt_settings,
         [](const Json& settings, const Replies&) {
             FieldState state;
             state.checked = settings.is_object() && settings.value("wrap", false) == true;
             return state;
         },
         k_set_receipt,
         [](Json& args, const FieldState& entered, const Json&) { args["wrap"] = entered.checked ? "on" : "off"; },
         SettingsPage::receipt});
    // Loading and saving use different shapes. The reply's array ["Thank you", "Come again"] is
    // joined into "Thank you\nCome again", and Save sends the text back as one string with LF
    // between lines, not as an array.
    auto lines = [&](int id, std::string_view label, const char* key) {
        fields.push_back(
            {id, label, FieldKind::lines, k_receipt_settings,
             [key](const Json& settings, const Replies&) {
                 FieldState state;
                 if (!settings.is_object() || !settings.contains(key) || !settings[key].is_array()) {
                     return state;
                 }
                 for (const auto& line : settings[key]) {
                     // Entries that are not strings are skipped, so one odd entry does not cost
                     // the rest of the text.
                     if (!line.is_string()) continue;
                     if (!state.value.empty()) state.value += "\n";
                     state.value += line.get<std::string>();
                 }
                 return state;
             },
             k_set_receipt,
             [key](Json& args, const FieldState& entered, const Json&) { args[key] = unix_lines(entered.value); },
             SettingsPage::receipt, 1, 3});
    };
    lines(228, "Header lines (under the shop name, up to 5)", "header");
    lines(229, "Footer lines (at the end, up to 5)", "footer");
    // The logo is chosen on the status page or with set-receipt --logo; here it is only shown.
    fields.push_back({230,
                      "",
                      FieldKind::info,
                      k_receipt_settings,
                      [](const Json& settings, const Replies&) {
                          FieldState state;
                          // A missing logo and a null one both fail the is_object() test below and
                          // read as "No logo".
                          const auto logo = settings.is_object() ? settings.value("logo", Json()) : Json();
                          state.value = logo.is_object()
                                            ? "Logo " + shown(logo, "width") + " × " + shown(logo, "height") + " dots"
                                            : "No logo";
                          return state;
                      },
                      "",
                      {},
                      SettingsPage::receipt});
}

// Where each address comes from; the environment wins over the setting.
std::string address_note(const Json& entry, std::string_view variable) {
    // This test comes before the source because an address taken from the environment needs the
    // warning whatever "source" says. For POS_URL the note reads "POS_URL is set in the
    // environment and wins over this setting". A source not named below gives no note.
    if (entry.is_object() && entry.value("fromEnvironment", false) == true) {
        return std::string(variable) + " is set in the environment and wins over this setting";
    }
    const auto source = text_member(entry, "source");
    if (source == "fleet defaults") return "From the fleet defaults of this computer";
    if (source == "built-in") return "The built-in default";
    return "";
}

void add_program_fields(std::vector<SettingField>& fields) {
    fields.push_back({241,
                      "",
                      FieldKind::info,
                      k_app_settings,
                      [](const Json& settings, const Replies&) {
                          FieldState state;
                          if (!settings.is_object()) return state;
                          // The shop id goes through shown(), so it may be a number or a string:
                          // 12 and "12" both give "Paired with shop 12".
                          state.value = settings.value("paired", false) == true
                                            ? "Paired with shop " + shown(settings, "shopId")
                                            : "Not paired";
                          const auto sync = settings.value("lastSyncOutcome", Json());
                          const auto result = text_member(sync, "result");
                          // A non-empty result also proves that sync is an object, which the
                          // value() call below relies on. A result "timeout" with "failed" true
                          // adds " · Last sync failed: timeout"; without the flag, the bare result
                          // is added. This happens for an unpaired program too.
                          if (!result.empty()) {
                              state.value += sync.value("failed", false) == true ? " · Last sync failed: " + result
                                                                                 : " · " + result;
                          }
                          return state;
                      },
                      "",
                      {},
                      SettingsPage::program,
                      1,
                      2});
    // Only a changed address is sent: saving one the environment overrides says so.
    auto address = [&](int id, std::string_view label, const char* key, std::string_view variable,
                       std::string_view command) {
        fields.push_back({id, label, FieldKind::text, k_app_settings,
                          [key, variable](const Json& settings, const Replies&) {
                              FieldState state;
                              const auto entry = settings.is_object() ? settings.value(key, Json()) : Json();
                              state.value = text_member(entry, "value");
                              state.note = address_note(entry, variable);
                              return state;
                          },
                          command,
                          [key](Json& args, const FieldState& entered, const Json& loaded) {
                              const auto url = trimmed(entered.value);
                              const auto entry = loaded.is_object() ? loaded.value(key, Json()) : Json();
                              // Compares the trimmed entry with the loaded value, so added blanks
                              // are no change. When equal, args stays without "url", and a command
                              // without arguments is not called. Clearing a stored address is a
                              // change and sends an empty "url".
                              if (url != text_member(entry, "value")) args["url"] = url;
                          },
                          SettingsPage::program, 1, 1, true});
    };
    address(242, "POS address", "posUrl", "POS_URL", k_set_pos_url);
    address(243, "Cloud address", "cloudUrl", "CLOUD_API_URL", k_set_cloud_url);
}

void add_network_fields(std::vector<SettingField>& fields) {
    // A reply without a mode shows "open". The chosen mode is also read by the renew row below,
    // from the same arguments.
    fields.push_back({261, "Who may print from other computers", FieldKind::choice, k_lan_access,
                      [](const Json& access, const Replies&) {
                          return choices_of({{"open", "Every device on the network"},
                                             {"key", "Devices that send the device key"},
                                             {"off", "Nobody: this computer only"}},
                                            text_member(access, "mode", "open"));
                      },
                      k_set_lan_access,
                      [](Json& args, const FieldState& entered, const Json&) { args["mode"] = entered.value; },
                      SettingsPage::network});
    fields.push_back({262,
                      "",
                      FieldKind::info,
                      k_lan_access,
                      [](const Json& access, const Replies&) {
                          FieldState state;
                          const auto key = text_member(access, "key");
                          // The key is shown only when the reply itself says the mode is "key".
                          // Picking that mode in the list does not change this text until the
                          // field is filled again from a reply.
                          if (text_member(access, "mode") == "key" && !key.empty()) {
                              state.value = "Device key: " + key +
                                            "\nTablets send it as Authorization: Bearer <key>; the pairing QR "
                                            "code carries it.";
                          }
                          return state;
                      },
                      "",
                      {},
                      SettingsPage::network,
                      1,
                      3});
    // The page's Renew: a new key with this Save; a key kept otherwise, so tablets keep working.
    fields.push_back({263, "Renew the device key", FieldKind::check, k_lan_access,
                      [](const Json&, const Replies&) { return FieldState{}; }, k_set_lan_access,
                      [](Json& args, const FieldState& entered, const Json&) {
                          // Reads the mode that row 261 wrote into these same arguments, so that
                          // row must stay ahead of this one. Ticking the box with mode "open" or
                          // "off" sends false. value() also needs args to be an object, which the
                          // earlier "mode" assignment has made it.
                          args["renew"] = entered.checked && args.value("mode", "") == "key";
                      },
                      SettingsPage::network});
}

std::vector<SettingField> make_fields() {
    std::vector<SettingField> fields;
    fields.push_back({201, "Printer kind", FieldKind::choice, k_status,
                      [](const Json& status, const Replies&) {
                          FieldState state;
                          state.value = text_member(printer_config(status), "connectionType", "network");
                          // The kinds this build prints to; the current one is always offered.
                          state.choices = printer_kinds();
                          // Keeps a stored kind that this platform's list lacks, such as "usb" on
                          // Windows, selectable under its raw name.
                          if (!has_choice(state, state.value)) state.choices.emplace_back(state.value, state.value);
                          return state;
                      },
                      k_set_printer,
                      [](Json& args, const FieldState& entered, const Json&) {
                          args["connectionType"] = entered.value.empty() ? "network" : entered.value;
                      },
                      SettingsPage::printer, 2});
    fields.push_back({202, "Printer address", FieldKind::text, k_status,
                      [](const Json& status, const Replies&) {
                          FieldState state;
                          state.value = text_member(printer_config(status), "printerAddress");
                          return state;
                      },
                      k_set_printer,
                      [](Json& args, const FieldState& entered, const Json&) {
                          auto address = trimmed(entered.value);
                          // An emptied address is sent as an explicit null, not as "" and not left
                          // out.
                          args["address"] = address.empty() ? Json(nullptr) : Json(address);
                      },
                      SettingsPage::printer, 2});
    // What people may type for a network printer, checked before anything is saved.
    fields.back().refuse = [](const Json& args) -> std::string {
        const auto address = args.value("address", Json());
        // A null address, from an emptied box, is not refused here.
        if (!address.is_string()) return "";
        if (commands::check_printer_address(args.value("connectionType", "network"), address.get<std::string>())) {
            return "";
        }
        return "Give a host name or IPv4 address, optionally with a port from 1 to 65535, such as 192.168.1.50 or "
               "printer.local:9100";
    };
    add_found_printers(fields);
    fields.push_back({203, "Paper width", FieldKind::choice, k_status,
                      [](const Json& status, const Replies&) {
                          FieldState state;
                          const auto& config = printer_config(status);
                          uint64_t width = 80;
                          // The width is read only from a non-negative JSON integer; a string, a
                          // fraction or a negative number leaves the default of 80. A stored 72 is
                          // neither listed width, so "72 mm" is added to the list and selected.
                          if (auto it = config.find("paperWidth"); it != config.end() && it->is_number_unsigned()) {
                              width = it->get<uint64_t>();
                          }
                          state.choices = {{"80", "80 mm"}, {"58", "58 mm"}};
                          state.value = std::to_string(width);
                          if (state.value != "80" && state.value != "58") {
                              state.choices.emplace_back(state.value, state.value + " mm");
                          }
                          return state;
                      },
                      k_set_printer,
                      [](Json& args, const FieldState& entered, const Json&) {
                          args["paperWidth"] = entered.value.empty() ? 80 : std::stoul(entered.value);
                      },
                      SettingsPage::printer, 2});
    fields.push_back(
        {204, "Text encoding", FieldKind::choice, k_printer_settings,
         [](const Json& settings, const Replies&) {
             FieldState state;
             if (settings.is_object() && settings.contains("encodings") && settings["encodings"].is_array()) {
                 for (const auto& name : settings["encodings"]) {
                     if (name.is_string()) state.choices.emplace_back(name, name);
                 }
             }
             // Without a stored encoding, the first offered one is selected, or "utf-8" when the
             // reply lists none.
             state.value =
                 text_member(settings, "encoding", state.choices.empty() ? "utf-8" : state.choices.front().first);
             return state;
         },
         k_set_printer,
         [](Json& args, const FieldState& entered, const Json& loaded) {
             args["encoding"] = entered.value;
             // A number set for this encoding is kept; another encoding takes its own.
             const bool same = entered.value == text_member(loaded, "encoding");
             auto number = loaded.is_object() ? loaded.value("codePageNumber", Json(nullptr)) : Json();
             // With encoding "utf-8" and number 19 loaded, saving "utf-8" sends 19 again, while
             // any other encoding sends null. Null is also sent when the loaded number is missing
             // or not an unsigned integer, so the argument is present in every case.
             args["codePageNumber"] = same && number.is_number_unsigned() ? number : Json(nullptr);
         },
         SettingsPage::printer, 2});
    add_serial_line(fields);
    fields.push_back(
        {205, "Status read-back", FieldKind::check, k_printer_settings,
         [](const Json& settings, const Replies&) {
             FieldState state;
             state.checked = settings.is_object() && settings.value("statusQuery", false);
             return state;
         },
         k_set_printer,
         [](Json& args, const FieldState& entered, const Json&) { args["statusQuery"] = entered.checked; }});
    // The page applies this switch at once; here it goes with Save, and only when changed.
    fields.push_back({210, "Check the printer in the background", FieldKind::check, k_printer_settings,
                      [](const Json& settings, const Replies&) {
                          FieldState state;
                          state.checked = settings.is_object() && settings.value("watch", false) == true;
                          return state;
                      },
                      k_set_printer_watch,
                      [](Json& args, const FieldState& entered, const Json& loaded) {
                          const bool was = loaded.is_object() && loaded.value("watch", false) == true;
                          // With "watch" loaded as true, a box left ticked adds nothing and the
                          // command is not called; clearing it sends "enabled" as false. A reply
                          // without "watch" counts as off.
                          if (entered.checked != was) args["enabled"] = entered.checked;
                      }});
    add_browser_access(fields);
    add_receipt_fields(fields);
    add_program_fields(fields);
    add_network_fields(fields);
    return fields;
}

}  // namespace

// The views in this list point to string literals, and the list itself is a function-local static,
// so references to it stay valid while the program runs.
const std::vector<SettingsPageFacts>& settings_pages() {
    static const std::vector<SettingsPageFacts> pages = {
        {SettingsPage::printer, "Printer settings", "", "Save"},
        {SettingsPage::receipt, "Receipt settings", "Receipt settings", "Save"},
        {SettingsPage::program, "Program settings", "Program", "Save addresses"},
        {SettingsPage::network, "Network access", "Network", "Save"},
    };
    return pages;
}

const std::vector<SettingField>& setting_fields() {
    // The rows are built on the first call and shared by later ones. C++ makes this initialisation
    // safe when several threads arrive at once, and the table is const afterwards, so what the
    // user enters has to be kept in a FieldState elsewhere.
    static const std::vector<SettingField> fields = make_fields();
    return fields;
}

}  // namespace korvel::shell
