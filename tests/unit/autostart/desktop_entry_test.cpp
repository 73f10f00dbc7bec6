/*
 * Checks the text of an autostart entry on strings alone, with no file or launcher involved. One
 * table fixes the quoted Exec value for awkward paths, the other decides which entry texts count
 * as switched on.
 */
#include "autostart/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace korvel::autostart {
namespace {

TEST(DesktopEntry, ExecQuoting) {
    struct Case {
        std::string path, exec;
    };
    // Two passes build the expected text: quoting puts a backslash before a quote, backtick,
    // dollar or backslash, then every backslash is doubled. So the one backslash in /a\b becomes
    // two, then four. A real newline, tab or return gets its letter form only in the second pass,
    // hence a single backslash.
    const Case cases[] = {
        {"/usr/bin/korvel-pos", R"("/usr/bin/korvel-pos")"},
        {"/opt/Korvel POS/korvel-pos", R"("/opt/Korvel POS/korvel-pos")"},
        // Quoting escapes, then the backslash doubled again as a string value.
        {R"(/a"b)", R"("/a\\"b")"},
        {"/a`b", R"("/a\\`b")"},
        {"/a$b", R"("/a\\$b")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/a%ub", R"("/a%%ub")"},  // no field code inside the path
        {"/a\nb\tc\rd", R"("/a\nb\tc\rd")"},
        {"/a'b;c&d#e=f|g<h>i~j*k?l(m)", R"x("/a'b;c&d#e=f|g<h>i~j*k?l(m)")x"},
        {"/caf\xC3\xA9", "\"/caf\xC3\xA9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_value(c.path), c.exec) << c.path;
}

TEST(DesktopEntry, WhichEntriesCount) {
    struct Case {
        const char* name;
        std::string text;
        bool active;
    };
    const std::string ours = desktop_entry("/usr/bin/korvel-pos");
    // The entry text ends with a newline inside its main group, so a line appended to it is a
    // further key of that group unless a new group header comes first.
    const Case cases[] = {
        {"our own entry", ours, true},
        {"hidden", ours + "Hidden=true\n", false},
        {"hidden, spaced around the sign", ours + "Hidden = true \n", false},
        {"hidden as GLib also reads it", ours + "Hidden=1\n", false},
        {"hidden, then shown again (the last key wins)", ours + "Hidden=true\nHidden=false\n", true},
        {"not hidden", ours + "Hidden=false\n", true},
        {"not a boolean", ours + "Hidden=True\n", true},
        {"hidden in another group only", ours + "[Desktop Action x]\nHidden=true\n", true},
        {"hidden, commented out", ours + "# Hidden=true\n", true},
        {"comments and blank lines first", "# written by hand\n\n" + ours, true},
        {"CRLF line ends", "[Desktop Entry]\r\nExec=x\r\nHidden=true\r\n", false},
        {"empty file", "", false},
        {"other group first", "[Other]\nA=b\n" + ours, false},
        {"key before any group", "Exec=x\n" + ours, false},
        {"not an entry at all", "just some text\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_active_entry(c.text), c.active) << c.name;
}

}  // namespace
}  // namespace korvel::autostart
