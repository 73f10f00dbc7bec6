// The settings of the native status window as a table of fields: each row says which page
// of the settings it is on, which command's reply fills it and which command's arguments it
// adds to on Save. A new setting is one more row (and, when its command is new, that
// command's name): the window lays the rows out, reads and writes its control and calls the
// commands, the same commands with the same texts as the status page.
// Pure data and JSON; any thread.
#pragma once

#include "shell/shell.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::shell {

enum class FieldKind {
    text,    // an edit box
    choice,  // a drop-down list of choices
    check,   // a check box
    lines,   // an edit box of several lines (LF between them in the value)
    info,    // text to read, nothing to enter
};

// The pages of the settings, each with its own Save; the printer's opens the others.
enum class SettingsPage { printer, receipt, program, network };

struct SettingsPageFacts {
    SettingsPage page;
    std::string_view title;
    std::string_view opener;      // the printer page's button that opens it (none for the printer's)
    std::string_view save_label;  // its Save button
};

const std::vector<SettingsPageFacts>& settings_pages();

// What a field shows, and what the user left in it.
struct FieldState {
    std::string value;                                         // text, or the chosen choice's value
    std::vector<std::pair<std::string, std::string>> choices;  // value and label, for a choice
    bool checked = false;                                      // for a check box
    std::string note;                                          // a hint under the field (has_note)
};

// The replies of a page's commands, by command.
using Replies = std::map<std::string, Json, std::less<>>;

struct SettingField {
    int id;  // the control's id, for tests and the tab order (rows in order)
    std::string_view label;
    FieldKind kind;
    // The reply that fills the field; a field whose command fails is hidden (an older
    // program does not offer it). The fill also sees the page's other replies.
    std::string_view load_command;
    std::function<FieldState(const Json& reply, const Replies& replies)> fill;
    // The command Save calls with the arguments of every shown field that names it; none
    // for a field that is only read. A command left with no arguments is not called.
    std::string_view save_command;
    // Adds the field's argument; loaded is the reply that filled it.
    std::function<void(Json& args, const FieldState& entered, const Json& loaded)> save;
    SettingsPage page = SettingsPage::printer;
    // 1: the whole line; 2 or 3: one of that many fields side by side.
    int span = 1;
    // Lines of text of an info or lines field.
    int lines = 1;
    bool has_note = false;
    // Its command is called before the page's others, and a refusal stops the rest.
    bool save_first = false;
    // Whether its command is called, given every command's arguments ({command: args}).
    std::function<bool(const Json& calls)> wanted = {};
    // A refusal of the arguments of its command before anything is called; empty: fine.
    std::function<std::string(const Json& args)> refuse = {};
    // Choosing a choice fills other fields: their ids and values.
    std::function<std::vector<std::pair<int, std::string>>(const std::string& chosen)> fills = {};
};

const std::vector<SettingField>& setting_fields();

}  // namespace korvel::shell
