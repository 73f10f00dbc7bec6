// The printer settings of the native status window as a table of fields: each row says
// which command's reply fills it and which command's arguments it adds to on Save. A new
// setting is one more row (and, when its command is new, that command's name): the
// window lays the rows out, reads and writes its control and calls the commands.
// Pure data and JSON; any thread.
#pragma once

#include "shell/shell.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::shell {

enum class FieldKind {
    text,    // an edit box
    choice,  // a drop-down list of choices
    check,   // a check box
};

// What a field shows, and what the user left in it.
struct FieldState {
    std::string value;                                         // text, or the chosen choice's value
    std::vector<std::pair<std::string, std::string>> choices;  // value and label, for a choice
    bool checked = false;                                      // for a check box
};

struct SettingField {
    int id;  // the control's id, for tests and the tab order (rows in order)
    std::string_view label;
    FieldKind kind;
    // The reply that fills the field; a field whose command fails is hidden (an older
    // program does not offer it).
    std::string_view load_command;
    std::function<FieldState(const Json& reply)> fill;
    // The command Save calls with the arguments of every shown field that names it.
    std::string_view save_command;
    // Adds the field's argument; loaded is the reply that filled it.
    std::function<void(Json& args, const FieldState& entered, const Json& loaded)> save;
};

const std::vector<SettingField>& setting_fields();

}  // namespace korvel::shell
