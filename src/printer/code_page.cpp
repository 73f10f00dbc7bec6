#include "printer/code_page.hpp"

#include <algorithm>
#include <cctype>

namespace korvel::printer {
namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::vector<std::string> encoding_names() { return {std::string(k_utf8)}; }

Result<std::string> canonical_encoding(std::string_view name) {
    auto names = encoding_names();
    for (const auto& known : names) {
        if (same_ignoring_case(known, name)) return known;
    }
    std::string list;
    for (const auto& known : names) list += (list.empty() ? "" : ", ") + known;
    return fail("Unknown encoding '" + std::string(name) + "': use one of " + list);
}

}  // namespace korvel::printer
