// The four receipt layouts fed with any decoded receipt. The first two bytes choose the
// paper width and the text encoding; the rest is the request body. Beyond not crashing,
// every copy must be a well-formed stream: the fixed opening (with ESC t n in a code
// page) and closing, bold's bit in every ESC ! exactly while bold is on, and no byte
// below 0x20 (or 0x7F) outside the few commands the layouts send, so that no request
// text reaches the printer as a command.
#include "http_server/request_decode.hpp"
#include "printer/layout.hpp"
#include "printer/receipt_settings.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace korvel::printer;

[[noreturn]] void fault(const char* what, std::string_view bytes) {
    std::fprintf(stderr, "fuzz_layouts: %s (%zu bytes)\n", what, bytes.size());
    std::abort();
}

constexpr std::string_view k_initialise{"\x1B\x40", 2};
constexpr std::string_view k_opening{"\x1B\x61\x01\x1B\x45\x01\x1B\x21\x18", 9};
constexpr std::string_view k_closing{"\x1B\x64\x03\x1D\x56\x01", 6};

void check_stream(std::string_view bytes, TextEncoding encoding) {
    std::string opening(k_initialise);
    if (encoding.page) opening += {'\x1B', 't', static_cast<char>(encoding.number)};
    opening += k_opening;
    if (!bytes.starts_with(opening)) fault("the receipt does not open with the initialise sequence", bytes);
    if (!bytes.ends_with(k_closing)) fault("the receipt does not end with feed and cut", bytes);
    bool bold = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1B || c == 0x1D) {
            if (i + 1 >= bytes.size()) fault("a command cut short", bytes);
            auto op = bytes[i + 1];
            bool known = c == 0x1B ? (op == '@' || op == 'a' || op == 'E' || op == '!' || op == 'd' ||
                                      (op == 't' && i == 2 && encoding.page))
                                   : op == 'V';
            if (!known) fault("an unknown command", bytes);
            i += op == '@' ? 1 : 2;
            if (i >= bytes.size()) fault("a command without its argument", bytes);
            // ESC ! sets bold too: it must carry bold's bit exactly while ESC E 1 holds.
            auto arg = static_cast<unsigned char>(bytes[i]);
            if (c == 0x1B && op == 'E') bold = (arg & 1) != 0;
            if (c == 0x1B && op == '!' && ((arg & 0x08) != 0) != bold) fault("ESC ! loses or adds bold", bytes);
        } else if ((c < 0x20 && c != '\n') || c == 0x7F) {
            fault("a control byte in the text", bytes);
        }
    }
}

// With wrapping on, no printed line is wider than the line: columns are code points in
// utf-8 and bytes in a code page.
void check_line_widths(std::string_view bytes, TextEncoding encoding, uint32_t width) {
    size_t columns = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1B || c == 0x1D) {
            i += bytes[i + 1] == '@' ? 1 : 2;
        } else if (c == '\n') {
            columns = 0;
        } else if (encoding.page || (c & 0xC0) != 0x80) {
            if (++columns > width) fault("a wrapped line is wider than the line", bytes);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Widths around the 58/80 mm switch are the interesting ones; the rest of the range too.
    uint32_t width = data[0] < 0x80 ? data[0] : (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 8);
    // utf-8, or one of the code pages.
    auto pages = code_pages();
    TextEncoding encoding;
    if (size_t choice = data[1] % (pages.size() + 1); choice > 0) encoding = text_encoding(pages[choice - 1].name, {});
    std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    auto payload = korvel::http_server::decode_print_receipt(body);
    if (!payload) return 0;
    std::optional<std::string_view> label;
    if (payload->copy_labels && !payload->copy_labels->empty()) label = payload->copy_labels->front();
    for (auto layout :
         {Layout::sales_detailed, Layout::sales_compact, Layout::trade_in_detailed, Layout::trade_in_compact}) {
        check_stream(build_receipt(layout, *payload, width, label, encoding), encoding);
        check_stream(build_receipt(layout, *payload, width, std::nullopt, encoding), encoding);
    }
    for (int copy = 0; copy < copy_count(*payload); ++copy) {
        check_stream(build_copy(*payload, width, copy, encoding), encoding);
    }
    // The receipt settings drawn from the same byte: wrapping at any width, every money format.
    ReceiptSettings settings;
    settings.wrap = true;
    settings.columns = k_min_columns + data[1] % (k_max_columns - k_min_columns + 1);
    settings.money = {data[1] % 4, data[1] & 4 ? ',' : '.', data[1] & 8 ? Thousands::space : Thousands::none,
                      data[1] & 16 ? "€" : "", data[1] & 32 ? CurrencyPosition::after : CurrencyPosition::before};
    settings.header = {payload->staff_name};
    settings.footer = {payload->invoice_number};
    for (auto layout :
         {Layout::sales_detailed, Layout::sales_compact, Layout::trade_in_detailed, Layout::trade_in_compact}) {
        auto bytes = build_receipt(layout, *payload, width, label, encoding, settings);
        check_stream(bytes, encoding);
        check_line_widths(bytes, encoding, *settings.columns);
    }
    if (!encoding.page) {
        // utf-8 through the layouts' own names is the same stream.
        if (build_sales_receipt_detailed(*payload, width, label) !=
            build_receipt(Layout::sales_detailed, *payload, width, label, encoding)) {
            fault("the utf-8 receipt differs from the layout's own", body);
        }
    }
    return 0;
}
