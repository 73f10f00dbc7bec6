// The desktop commands that both the pages (through the bridge) and the one-shot
// subcommands call: one function per command, replies as text.
// Each runs on the runtime; database work goes to the blocking pool.
#pragma once

#include "commands/status.hpp"
#include "state/command_context.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::commands {

// The reply of cmd_get_status from one state copy, as a record and in its JSON form.
StatusRecord status_record(const AppState& state);
nlohmann::ordered_json status_reply(const AppState& state);

// The status object, built under one holding of the AppState lock.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> cmd_get_status(SharedState state);

// "Paired successfully", or "Task failed: ..." when the save job ended abnormally.
[[nodiscard]] Task<Result<std::string>> cmd_pair(CommandContext ctx, std::string token, std::string shop_id);

// "Printer config saved", or "Task failed: ...". Resets the printer's reachability.
[[nodiscard]] Task<Result<std::string>> cmd_set_printer_config(CommandContext ctx, std::string connection_type,
                                                               std::optional<std::string> address,
                                                               uint32_t paper_width);

// "Printer settings saved", or the refusal of a bad value (nothing changes), or the
// save's failure: unlike the older settings these report a save that did not happen.
[[nodiscard]] Task<Result<std::string>> cmd_set_printer_settings(CommandContext ctx, db::PrinterSettingsChange change);

// cmd_set_printer_config with printer settings beside it (the settings are checked and
// saved first, so a refused value changes nothing); the reply is cmd_set_printer_config's.
[[nodiscard]] Task<Result<std::string>> cmd_set_printer(CommandContext ctx, std::string connection_type,
                                                        std::optional<std::string> address, uint32_t paper_width,
                                                        db::PrinterSettingsChange change);

// Prints the test receipt (version, print server address, paper width with a ruler,
// date) through the printer's queue: "Test receipt printed on <address>", or the
// failure: "No printer configured", the printer's refusal ("Printer is out of paper"),
// a full queue, or "Test print failed: " and the transport's text.
[[nodiscard]] Task<Result<std::string>> cmd_test_print(CommandContext ctx);

// Kicks the cash drawer through the printer's queue, as POST /print/cash-drawer does:
// "Cash drawer opened", or "No printer configured", a full queue's text, or "Cash drawer
// failed: " and the transport's text. The outcome is one log line.
[[nodiscard]] Task<Result<std::string>> cmd_open_drawer(CommandContext ctx);

// The printer settings and the encodings to choose from, for the status page.
nlohmann::ordered_json printer_settings_reply(const db::PrinterSettings& settings);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> cmd_get_printer_settings(SharedState state);

// Prints the chart of the selected code page on the configured printer: "Code page
// chart printed", or "No printer configured", "No code page is selected: receipts print
// in utf-8", "Code page chart failed: " and the transport's text.
[[nodiscard]] Task<Result<std::string>> cmd_print_code_page_chart(CommandContext ctx);

// Refuses a connection type that the program does not know or this system cannot reach;
// the text says which types there are.
[[nodiscard]] Status check_connection_type(std::string_view type);

// The serial line of a printer on a serial port: "Printer settings saved", the refusal
// of a rate or flow control that is not offered (nothing changes), or the save's failure.
[[nodiscard]] Task<Result<std::string>> cmd_set_serial_line(CommandContext ctx, std::optional<uint32_t> baud,
                                                            std::optional<std::string> flow);

// The serial line's settings for the status page: {"baud": 9600, "flow": "none"}.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> cmd_get_serial_line(SharedState state);

// The printers this computer offers, as a JSON array in the order found: each with
// connectionType, address, label, maker, model, driver, port and dataType (null where the
// type has none). Found on the blocking pool.
nlohmann::ordered_json printers_reply(const std::vector<printer::FoundPrinter>& printers);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> cmd_list_printers(CommandContext ctx);

// The test receipt drawn as the printer would print it with the given paper width and
// encoding (the settings form's values, saved or not; an absent encoding is the stored
// one), as a "data:image/png;base64," URL for the status page. Nothing is printed; the
// drawing runs on the blocking pool. Fails with "Unknown encoding ..." or "Preview failed: ...".
[[nodiscard]] Task<Result<std::string>> cmd_preview_test_receipt(CommandContext ctx, uint32_t paper_width,
                                                                 std::optional<std::string> encoding);

}  // namespace korvel::commands

namespace korvel::commands {

// Receipt settings (korvel-pos set-receipt, the status page): the change applied to the
// stored settings, a new logo turned into dots once here (on the blocking pool), all of
// it saved in one transaction. "Receipt settings saved", or "Receipt settings not
// saved: " and the cause, or "Logo not set: " and why the image cannot be used; a
// refused change changes nothing.
[[nodiscard]] Task<Result<std::string>> cmd_set_receipt_settings(CommandContext ctx,
                                                                 printer::ReceiptSettingsChange change);

// After a change of paper width: a logo sized by the paper (no logo width of its own) is
// made again from its stored image for the new width; a failure is logged.
[[nodiscard]] Task<void> refit_logo(CommandContext ctx, uint32_t old_paper_width, uint32_t paper_width);

// The receipt settings for the status page; "logo" is null or its size in dots.
nlohmann::ordered_json receipt_settings_reply(const printer::ReceiptSettings& settings);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> cmd_get_receipt_settings(SharedState state);

}  // namespace korvel::commands
