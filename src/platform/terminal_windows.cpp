/*
 * Reads a secret from the console with its echo bit cleared for one getline, and puts the saved
 * mode back even when the read failed.
 */
#include "platform/terminal.hpp"

#include <windows.h>

#include <iostream>

namespace korvel::platform {

bool stdin_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> read_hidden_line(std::string_view prompt) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (!GetConsoleMode(input, &saved)) return std::nullopt;
    if (!SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return std::nullopt;
    std::cerr << prompt << std::flush;
    std::string line;
    bool read = static_cast<bool>(std::getline(std::cin, line));
    SetConsoleMode(input, saved);
    // With echo off the Enter key does not show either, so the line break is written here.
    std::cerr << '\n';
    if (!read) return std::nullopt;
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

}  // namespace korvel::platform
