// The reply of cmd_get_status as a record, and its JSON form: members in their fixed
// order (sorted by name). The bridge sends the JSON; the native status window reads it
// back into the record, so both sides name each member once, here.
// Header only, plain data: any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::commands {

struct StatusPrinterConfig {
    std::string connection_type = "network";
    uint32_t paper_width = 80;
    std::optional<std::string> printer_address;

    bool operator==(const StatusPrinterConfig&) const = default;
};

struct StatusRecord {
    std::optional<std::string> last_sync_at;
    std::string local_ip;
    bool paired = false;
    unsigned port = 0;
    StatusPrinterConfig printer_config;
    bool printer_connected = false;
    std::optional<std::string> printer_name;

    bool operator==(const StatusRecord&) const = default;
};

namespace detail {

template <class J>
J optional_text(const std::optional<std::string>& text) {
    return text ? J(*text) : J(nullptr);
}

template <class J>
std::optional<std::string> read_optional_text(const J& j, const char* key) {
    const auto& value = j.at(key);
    if (value.is_null()) return std::nullopt;
    return value.template get<std::string>();
}

}  // namespace detail

template <class J>
void to_json(J& j, const StatusPrinterConfig& c) {
    j = J::object();
    j["connectionType"] = c.connection_type;
    j["paperWidth"] = c.paper_width;
    j["printerAddress"] = detail::optional_text<J>(c.printer_address);
}

template <class J>
void from_json(const J& j, StatusPrinterConfig& c) {
    c.connection_type = j.at("connectionType").template get<std::string>();
    c.paper_width = j.at("paperWidth").template get<uint32_t>();
    c.printer_address = detail::read_optional_text(j, "printerAddress");
}

template <class J>
void to_json(J& j, const StatusRecord& s) {
    j = J::object();
    j["lastSyncAt"] = detail::optional_text<J>(s.last_sync_at);
    j["localIp"] = s.local_ip;
    j["paired"] = s.paired;
    j["port"] = s.port;
    j["printerConfig"] = s.printer_config;
    j["printerConnected"] = s.printer_connected;
    j["printerName"] = detail::optional_text<J>(s.printer_name);
}

// Throws nlohmann's exceptions on a reply of another shape.
template <class J>
void from_json(const J& j, StatusRecord& s) {
    s.last_sync_at = detail::read_optional_text(j, "lastSyncAt");
    s.local_ip = j.at("localIp").template get<std::string>();
    s.paired = j.at("paired").template get<bool>();
    s.port = j.at("port").template get<unsigned>();
    s.printer_config = j.at("printerConfig").template get<StatusPrinterConfig>();
    s.printer_connected = j.at("printerConnected").template get<bool>();
    s.printer_name = detail::read_optional_text(j, "printerName");
}

}  // namespace korvel::commands
