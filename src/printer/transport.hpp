// Delivery of ESC/POS bytes to a network printer over raw TCP: one connection per
// call, every byte written, then closed; nothing is read back, retried or kept.
// send_to_printer runs on the awaiting coroutine's executor (the runtime's
// io_context) and holds no lock. Failures are one line of text:
//   "Cannot connect to printer at <effective address>: <cause>"
//   "Failed to write to printer: <cause>"
// Success logs "Sent N bytes to printer at <effective address>" (INFO, thermal target).
#pragma once

#include "runtime/expected.hpp"
#include "runtime/runtime.hpp"

#include <string>
#include <string_view>

namespace korvel::printer {

inline constexpr uint16_t k_default_printer_port = 9100;

// ESC p 0 25 250: pulse drawer pin 2 for 50 ms, then 500 ms off. Sent alone.
inline constexpr std::string_view k_drawer_kick{"\x1B\x70\x00\x19\xFA", 5};

// The address with ":9100" appended when it holds no ":" at all.
std::string effective_address(std::string_view address);

Task<Status> send_to_printer(std::string address, std::string bytes);

}  // namespace korvel::printer
