#include "printer/device.hpp"

#include "printer/log_target.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <thread>
#include <utility>

namespace korvel::printer {

namespace {

constexpr std::pair<ConnectionType, std::string_view> k_type_names[] = {
    {ConnectionType::network, "network"},
    {ConnectionType::usb, "usb"},
    {ConnectionType::serial, "serial"},
    {ConnectionType::windows, "windows"},
};

constexpr std::pair<Flow, std::string_view> k_flow_names[] = {
    {Flow::none, "none"},
    {Flow::rts_cts, "rts-cts"},
    {Flow::xon_xoff, "xon-xoff"},
};

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// "EPSON" reads as "Epson"; names that are not all capitals, and short ones ("HP"), stay.
std::string maker_as_written(std::string_view maker) {
    std::string out(maker);
    const bool all_capitals =
        std::none_of(out.begin(), out.end(), [](unsigned char c) { return std::islower(c); }) &&
        std::count_if(out.begin(), out.end(), [](unsigned char c) { return std::isalpha(c); }) > 3;
    if (!all_capitals) return out;
    bool word_start = true;
    for (auto& c : out) {
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
        word_start = !std::isalnum(u);
    }
    return out;
}

// The words of an enumeration: the first entry is the default name.
template <class T, size_t N>
std::optional<T> value_named(const std::pair<T, std::string_view> (&names)[N], std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

template <class T, size_t N>
std::string_view name_of(const std::pair<T, std::string_view> (&names)[N], T value) {
    for (const auto& [known, name] : names) {
        if (known == value) return name;
    }
    return names[0].second;
}

}  // namespace

std::optional<ConnectionType> parse_connection_type(std::string_view text) { return value_named(k_type_names, text); }

std::string_view connection_type_name(ConnectionType type) { return name_of(k_type_names, type); }

std::optional<Flow> parse_flow(std::string_view text) { return value_named(k_flow_names, text); }

std::string_view flow_name(Flow flow) { return name_of(k_flow_names, flow); }

bool is_baud_rate(uint32_t baud) {
    return std::find(std::begin(k_baud_rates), std::end(k_baud_rates), baud) != std::end(k_baud_rates);
}

PrinterTarget printer_target(std::string_view connection_type, std::string address, SerialLine serial) {
    PrinterTarget target;
    target.type = parse_connection_type(connection_type).value_or(ConnectionType::network);
    target.address = std::move(address);
    if (target.type == ConnectionType::serial) target.serial = serial;
    return target;
}

std::string target_name(const PrinterTarget& target) {
    if (target.type == ConnectionType::network) return effective_address(target.address);
    return target.address;
}

bool reads_status(ConnectionType type) { return type != ConnectionType::windows; }

Delivery device_connect_failure(const std::string& address, std::string_view cause) {
    Delivery d;
    d.outcome = Delivery::Outcome::connect_failed;
    d.error = "Cannot connect to printer at " + address + ": " + std::string(cause);
    return d;
}

Delivery device_write_failure(std::string_view cause, bool timed_out) {
    Delivery d;
    d.outcome = Delivery::Outcome::write_failed;
    d.error = "Failed to write to printer: " + std::string(cause);
    d.timed_out = timed_out;
    return d;
}

std::string no_progress_text(std::chrono::milliseconds limit) {
    auto amount =
        limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
    return "timed out (no byte accepted for " + amount + ")";
}

void StatusAnswers::take(std::string_view bytes) {
    std::optional<uint8_t>* slots[] = {&status.printer, &status.offline_cause, &status.paper};
    for (unsigned char b : bytes) {
        if (complete()) return;
        if (is_status_byte(b)) *slots[filled++] = b;
    }
}

std::optional<Delivery> judge_status(const std::string& address, const PrinterStatus& status, Delivery& delivery) {
    if (!status.answered()) return std::nullopt;
    delivery.status = status;
    if (auto refusal = status_refusal(status)) {
        log::info(k_log, "Printer at {} refused the job: {}", address, *refusal);
        Delivery refused;
        refused.outcome = Delivery::Outcome::refused;
        refused.error = std::move(*refusal);
        refused.status = status;
        return refused;
    }
    if (status.paper_near_end()) log::info(k_log, "Printer at {}: {}", address, k_paper_low_note);
    return std::nullopt;
}

Task<Delivery> deliver_to_device(PrinterTarget target, std::string bytes, bool ask_status, Timeouts timeouts) {
    // The device's calls block (an open, a write that waits for the printer, a drain), so
    // they run on a thread of their own; the answer comes back on the caller's executor.
    // The initiation sees plain pointers into this frame, which outlives it.
    const PrinterTarget* target_ptr = &target;
    std::string* bytes_ptr = &bytes;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Delivery)>(
        [target_ptr, bytes_ptr, ask_status, timeouts](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            std::thread([target = *target_ptr, bytes = std::move(*bytes_ptr), ask_status, timeouts,
                         handler = std::move(handler), work = std::move(work)]() mutable {
                Delivery delivery;
                try {
                    delivery = deliver_to_device_now(target, bytes, ask_status, timeouts);
                } catch (const std::exception& e) {
                    delivery = device_write_failure(std::string("Task failed: ") + e.what());
                }
                auto executor = work.get_executor();
                asio::dispatch(executor, [handler = std::move(handler), delivery = std::move(delivery)]() mutable {
                    std::move(handler)(std::move(delivery));
                });
            }).detach();
        },
        asio::use_awaitable);
}

DeviceId parse_device_id(std::string_view id) {
    DeviceId out;
    while (!id.empty()) {
        auto end = id.find(';');
        auto field = id.substr(0, end);
        id = end == std::string_view::npos ? std::string_view() : id.substr(end + 1);
        auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = upper(trimmed(field.substr(0, colon)));
        auto value = trimmed(field.substr(colon + 1));
        if ((key == "MFG" || key == "MANUFACTURER") && out.maker.empty()) out.maker = value;
        if ((key == "MDL" || key == "MODEL") && out.model.empty()) out.model = value;
    }
    return out;
}

std::string printer_label(const FoundPrinter& printer) {
    switch (printer.type) {
        case ConnectionType::usb: {
            auto maker = maker_as_written(printer.maker);
            // Many models repeat the maker's name.
            std::string model = printer.model;
            if (!maker.empty() && upper(model).starts_with(upper(maker) + " ")) model = model.substr(maker.size() + 1);
            std::string name = maker.empty() ? model : model.empty() ? maker : maker + " " + model;
            if (name.empty()) return "USB printer " + printer.address;
            return name + " on USB";
        }
        case ConnectionType::serial: return "Serial port " + printer.address;
        case ConnectionType::windows: return printer.address + " (Windows printer)";
        case ConnectionType::network: break;
    }
    return printer.address;
}

}  // namespace korvel::printer
