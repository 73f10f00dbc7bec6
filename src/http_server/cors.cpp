/*
 * Answers two questions about request header values: whether an origin is on a fixed list, and
 * whether a content type names JSON.
 */
#include "http_server/cors.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace korvel::http_server {

const std::array<std::string_view, 7>& allowed_origins() {
    static const std::array<std::string_view, 7> origins = {
        "http://localhost:3000", "http://localhost:3001",    "http://localhost:3002", "http://localhost:3003",
        "korvel://localhost",    "https://korvel.localhost", KORVEL_POS_ORIGIN,
    };
    return origins;
}

bool is_allowed_origin(std::string_view origin) {
    const auto& origins = allowed_origins();
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// "Application/Problem+JSON ; charset=utf-8" is cut and lowered to "application/problem+json",
// whose subtype ends in "+json", so it passes.
bool is_json_content_type(std::string_view content_type) {
    // Without a semicolon find gives npos, and substr then takes the whole value.
    auto essence = content_type.substr(0, content_type.find(';'));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
    std::string lower(essence);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    constexpr std::string_view type = "application/";
    if (!lower.starts_with(type)) return false;
    std::string_view subtype = std::string_view(lower).substr(type.size());
    // A blank or a second slash within the subtype refuses the value: "application/x/y+json" fails
    // despite its ending.
    if (subtype.find_first_of("/ \t") != std::string_view::npos) return false;
    return subtype == "json" || subtype.ends_with("+json");
}

}  // namespace korvel::http_server
