/*
 * Asks for a secret on the terminal by switching echo off around one getline, then restores the
 * saved settings whether or not the read succeeded.
 */
#include "platform/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace korvel::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> read_hidden_line(std::string_view prompt) {
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline in canonical mode, so the cursor leaves the prompt's line
    // while the typed text stays hidden.
    quiet.c_lflag |= ECHONL;
    // Echo off before the prompt shows, so nothing typed after it is ever echoed.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return std::nullopt;
    std::cerr << prompt << std::flush;
    std::string line;
    bool read = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!read) return std::nullopt;
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

}  // namespace korvel::platform
