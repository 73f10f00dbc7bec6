// Delivery of ESC/POS bytes to a network printer over raw TCP: one connection per
// delivery; nothing is retried or kept.
//
// "Sent" means the printer has every byte: after the last one the sending side is
// half-closed and the delivery waits until the printer's TCP stack has acknowledged
// every byte and the half-close, then for the printer's own close (a printer that does
// not close within `close_grace`, and does not reset, counts as having them). Where the
// system cannot count acknowledgements, the printer's close after the half-close is the
// confirmation. Whatever the printer sends meanwhile is read and dropped, so that it can
// never turn the close into a reset. A reset, or a close by the printer before it has
// everything, fails the delivery with how far it got.
//
// Time-outs of the program's own (Timeouts): a connection must stand within `connect`,
// and a printer that takes no byte for `write_progress` (counted from the bytes it
// acknowledges, or from those written where that is not known) ends the delivery; both
// name the time-out in the cause. With read-back asked, the printer's real-time status
// (DLE EOT 1, 2, 4) is read on the delivery's own connection before any byte of the job,
// waiting at most `status_answer`; a printer that is out of paper, has its cover open,
// reports an error or is offline gets none of the job's bytes. A printer that does not
// answer in time is printed to as it would be without read-back.
//
// Failures are one line of text:
//   "Cannot connect to printer at <effective address>: <cause>"
//   "Failed to write to printer: <cause>", e.g. "... the printer closed the connection
//   after 100 of 15619 bytes"
// Success logs "Sent N bytes to printer at <effective address>" (INFO, thermal target).
//
// deliver() must run on a strand (or a single-threaded executor): its time-outs cancel
// the socket from a timer of the same executor. send_to_printer() finds itself one.
#pragma once

#include "runtime/expected.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::printer {

inline constexpr uint16_t k_default_printer_port = 9100;

// ESC p 0 25 250: pulse drawer pin 2 for 50 ms, then 500 ms off. Sent alone.
inline constexpr std::string_view k_drawer_kick{"\x1B\x70\x00\x19\xFA", 5};

// GS I 67: the printer's model name, answered as "_", the name, NUL.
inline constexpr std::string_view k_model_query{"\x1D\x49\x43", 3};

// DLE EOT 1 (printer), DLE EOT 2 (offline cause), DLE EOT 4 (roll paper sensor).
inline constexpr std::string_view k_status_query{"\x10\x04\x01\x10\x04\x02\x10\x04\x04", 9};

struct Timeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds write_progress{30000};
    std::chrono::milliseconds status_answer{1000};
    std::chrono::milliseconds close_grace{500};
};

// The printer's answers to the status query; each is absent when it did not come in time.
struct PrinterStatus {
    std::optional<uint8_t> printer;        // DLE EOT 1
    std::optional<uint8_t> offline_cause;  // DLE EOT 2
    std::optional<uint8_t> paper;          // DLE EOT 4

    bool answered() const { return printer.has_value(); }
    bool offline() const { return printer && (*printer & 0x08); }
    bool cover_open() const { return offline_cause && (*offline_cause & 0x04); }
    bool error() const { return offline_cause && (*offline_cause & 0x40); }
    bool paper_out() const { return (paper && (*paper & 0x60)) || (offline_cause && (*offline_cause & 0x20)); }
    bool paper_near_end() const { return paper && (*paper & 0x0C); }
    // Pin 3 of the drawer connector (the drawer's switch); which level means open depends on the drawer.
    bool drawer_pin_high() const { return printer && (*printer & 0x04); }
};

// Why a printer in this state gets no job, as a cashier reads it; nothing when it can print.
std::optional<std::string> status_refusal(const PrinterStatus& status);

inline constexpr std::string_view k_paper_low_note = "Printer paper is running low";

// A status byte: DLE EOT answers have bits 1 and 4 set and bits 0 and 7 clear.
constexpr bool is_status_byte(uint8_t b) { return (b & 0x93) == 0x12; }

struct Delivery {
    enum class Outcome { sent, refused, connect_failed, write_failed };
    Outcome outcome = Outcome::sent;
    std::string error;                    // refused: the cashier's text; failed: the failure text
    bool timed_out = false;               // the failure was one of our time-outs
    std::optional<PrinterStatus> status;  // read back before the job, when asked and answered
    uint64_t written = 0;                 // the job's bytes (those handed to the printer's connection)
    uint64_t acknowledged = 0;            // of them, those the printer confirmed having
    std::optional<std::string> model;     // a probe's: the model name the printer told

    bool ok() const { return outcome == Outcome::sent; }
    bool reached() const { return outcome == Outcome::sent || outcome == Outcome::refused; }
};

// The address with ":9100" appended when it holds no ":" at all.
std::string effective_address(std::string_view address);

// One connection to `address`: connect, read the status first when asked, write, close.
[[nodiscard]] Task<Delivery> deliver(std::string address, std::string bytes, bool ask_status, Timeouts timeouts);

// A connection to the printer that prints nothing, to learn whether it is reachable: with
// `ask_status`, the status is read as for a job and the model name is asked (GS I 67).
// Confirmed like a delivery; logs nothing.
[[nodiscard]] Task<Delivery> probe(std::string address, bool ask_status, Timeouts timeouts);

// deliver() without read-back and with the standard time-outs, on a strand of its own.
[[nodiscard]] Task<Status> send_to_printer(std::string address, std::string bytes);

}  // namespace korvel::printer
