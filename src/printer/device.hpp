// Printers reached through a device of this computer instead of the network: a USB
// printer-class node (Linux, /dev/usb/lp0), a serial port (/dev/ttyS0, /dev/ttyUSB0,
// COM3), or a printer installed in Windows, given to its spooler by name.
//
// A delivery opens the device, optionally reads its status (DLE EOT, as on the network;
// not for the spooler), writes every byte while reading and dropping whatever the device
// sends, and closes it. Done means the device took every byte: the write completed (for
// a serial port, the line sent its output); for the spooler, the job left the spooler as
// printed. A serial line is set by the program on every open: 8 data bits, no parity,
// one stop bit, the baud rate and the flow control of SerialLine.
//
// Failures read as the network's: "Cannot connect to printer at <address>: <cause>"
// when the device cannot be opened, "Failed to write to printer: <cause>" after, the
// cause in the system's words, with what to do when access is denied.
//
// The platform files (device_linux.cpp, device_windows.cpp) hold the blocking work;
// deliver_to_device() runs it on a thread of its own and resumes the caller on its executor.
#pragma once

#include "printer/transport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::printer {

enum class ConnectionType { network, usb, serial, windows };

// "network", "usb", "serial", "windows"; anything else is no connection type.
std::optional<ConnectionType> parse_connection_type(std::string_view text);
std::string_view connection_type_name(ConnectionType type);
// The types this build can print to (usb on Linux, windows on Windows, the others on both).
bool connection_type_available(ConnectionType type);

enum class Flow { none, rts_cts, xon_xoff };
std::optional<Flow> parse_flow(std::string_view text);  // "none", "rts-cts", "xon-xoff"
std::string_view flow_name(Flow flow);

inline constexpr uint32_t k_baud_rates[] = {9600, 19200, 38400, 57600, 115200};
inline constexpr uint32_t k_default_baud_rate = 9600;
bool is_baud_rate(uint32_t baud);

struct SerialLine {
    uint32_t baud = k_default_baud_rate;
    Flow flow = Flow::none;

    bool operator==(const SerialLine&) const = default;
};

// Where a printer is: its connection type and its address in that type's terms (the
// network address as entered, a device node or port, a Windows printer's name).
struct PrinterTarget {
    ConnectionType type = ConnectionType::network;
    std::string address;
    SerialLine serial;  // serial only

    bool operator==(const PrinterTarget&) const = default;
};

// The target as the configuration holds it; a type this program does not know is the network.
PrinterTarget printer_target(std::string_view connection_type, std::string address, SerialLine serial = {});

// The printer's name in replies and in the connect failure: the effective address on the
// network, the address itself for a device.
std::string target_name(const PrinterTarget& target);

// Whether the device answers the status query (usb and serial do; the spooler does not).
bool reads_status(ConnectionType type);

// One delivery to a device target (not the network). Time-outs: no byte taken for
// `write_progress` fails the write; the status answer is awaited at most `status_answer`.
[[nodiscard]] Task<Delivery> deliver_to_device(PrinterTarget target, std::string bytes, bool ask_status,
                                               Timeouts timeouts);

// The blocking delivery, on the calling thread (platform file).
Delivery deliver_to_device_now(const PrinterTarget& target, std::string_view bytes, bool ask_status,
                               const Timeouts& timeouts);

// A printer that this computer offers, for the settings' list.
struct FoundPrinter {
    ConnectionType type = ConnectionType::usb;
    std::string address;    // device node, port or Windows printer name
    std::string label;      // as a cashier reads it: "Epson TM-T20III on USB"
    std::string maker;      // usb: from the IEEE 1284 device ID, when it gave one
    std::string model;      // usb: likewise
    std::string driver;     // windows
    std::string port;       // windows
    std::string data_type;  // windows: the data type its jobs are given in (RAW or XPS_PASS)
};

// The USB printers, the serial ports and (Windows) the installed printers; no network
// scan. Blocking: it opens devices and reads the system's lists.
std::vector<FoundPrinter> find_printers();

// MFG and MDL of an IEEE 1284 device ID ("MFG:EPSON;CMD:ESCPOS;MDL:TM-T20III;"), also
// under their long keys MANUFACTURER and MODEL.
struct DeviceId {
    std::string maker;
    std::string model;
};
DeviceId parse_device_id(std::string_view id);

// "Epson TM-T20III on USB": the maker in the case people write it, the model, the way.
std::string printer_label(const FoundPrinter& printer);

// The status answers among the bytes a device sends, in the order asked (DLE EOT 1, 2,
// 4); other bytes are passed over.
struct StatusAnswers {
    PrinterStatus status;
    size_t filled = 0;

    void take(std::string_view bytes);
    bool complete() const { return filled == 3; }
};

// A job refused on the status read back (and logged), or nothing; an answered status
// goes into `delivery`.
std::optional<Delivery> judge_status(const std::string& address, const PrinterStatus& status, Delivery& delivery);

// The failure texts, shared by the platform files.
Delivery device_connect_failure(const std::string& address, std::string_view cause);
Delivery device_write_failure(std::string_view cause, bool timed_out = false);
std::string no_progress_text(std::chrono::milliseconds limit);

}  // namespace korvel::printer
