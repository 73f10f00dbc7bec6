/*
 * Turns a receipt payload into the finished bytes of one printed copy, in one of four layouts:
 * sales or trade-in, each detailed or compact. build_copy picks the layout and the copy's label
 * from the payload, build_receipt dispatches to a render function, and that function drives one
 * EscPosBuilder from open_receipt to finish(). The helpers share the builder's bold, height and
 * alignment state, so each relies on what the one before it left switched on. Grand totals are
 * printed from the payload's total_net and are not recomputed from the lines. The same builder
 * also prints a code page chart.
 */
#include "printer/layout.hpp"

#include "printer/escpos.hpp"

#include <cmath>
#include <functional>
#include <vector>

namespace korvel::printer {
namespace {

using Lines = std::vector<std::reference_wrapper<const ReceiptLine>>;

// What a receipt is printed with beyond its request.
struct Style {
    // Handed to the builder, where it decides how text is converted and how columns are counted.
    TextEncoding encoding;
    // Held by reference, and the builder keeps a pointer to the same object, so the settings must
    // live until the receipt is finished.
    const ReceiptSettings& settings;
};

// The minus sign is put on here, so the discount must be positive. Callers test for > 0 first; a
// negative amount would come out with two signs.
std::string discount_text(const EscPosBuilder& b, double discount) { return "-" + b.money(discount); }

// Returns the builder still centred and bold but at normal height. A layout that prints a title
// does so straight away to get it bold, and each layout then switches bold off itself.
EscPosBuilder open_receipt(const PrintReceiptPayload& p, uint32_t paper_width, const Style& style) {
    // An item takes up to four printed lines (name, quantity and price, discount, serial).
    const size_t width = chars_per_line(paper_width, style.settings);
    // Three items at 48 columns reserve 1024 + 3 * 4 * 49 = 1612 bytes, the 49 being a full line
    // and its LF. This is only a reservation: longer text makes the string grow and does not get
    // cut.
    EscPosBuilder b(paper_width, style.encoding, style.settings,
                    EscPosBuilder::k_reserved_bytes + p.lines.size() * 4 * (width + 1));
    b.line(p.shop_name);
    b.double_height(Switch::off);
    b.header_lines();
    return b;
}

// Bold is off afterwards if a label was printed, and untouched if there was none, so callers
// switch it off beforehand to end in the same state either way.
void label_block(EscPosBuilder& b, std::optional<std::string_view> label) {
    if (!label) return;
    b.bold(Switch::on);
    b.line({"** ", *label, " **"});
    b.bold(Switch::off);
}

// Optional fields are tested for presence, not content: a customer name that is present but empty
// still gets its row.
void header_rows(EscPosBuilder& b, const PrintReceiptPayload& p) {
    b.row("Invoice:", p.invoice_number);
    b.row("Date:", p.created_at);
    b.row("Staff:", p.staff_name);
    if (p.customer_name) b.row("Customer:", *p.customer_name);
    if (p.customer_phone) b.row("Phone:", *p.customer_phone);
}

// Shop, title, label and the header rows between separators: the top of both detailed layouts.
EscPosBuilder open_detailed(const PrintReceiptPayload& p, uint32_t paper_width, std::string_view title,
                            std::optional<std::string_view> label, const Style& style) {
    auto b = open_receipt(p, paper_width, style);
    // Still bold from open_receipt, which is why bold goes off only after this line.
    b.line(title);
    b.bold(Switch::off);
    label_block(b, label);
    b.blank();
    // ESC a takes effect at the start of a line, so the alignment changes after the LF of blank()
    // and before the first separator.
    b.align(Align::left);
    b.separator();
    header_rows(b, p);
    b.separator();
    return b;
}

// Expects centred alignment from open_receipt, so the layouts call it before switching to left.
// Unlike header_rows it leaves out the phone, and the staff name comes later, in close_compact.
void centred_header(EscPosBuilder& b, const PrintReceiptPayload& p) {
    b.line(p.invoice_number);
    b.line(p.created_at);
    if (p.customer_name) b.line({"Customer: ", *p.customer_name});
}

void numbered_heading(EscPosBuilder& b, size_t number, const ReceiptLine& item) {
    b.bold(Switch::on);
    // The parts are views, and the string made by to_string lives until the end of this statement,
    // long enough for line() to copy it. Storing the parts for later use would leave a dangling
    // view.
    b.line({std::to_string(number), ". ", item.name});
    b.bold(Switch::off);
}

void serial_number(EscPosBuilder& b, std::string_view indent, const ReceiptLine& item) {
    if (item.unique_key) b.line({indent, "S/N: ", *item.unique_key});
}

// Consumes the builder: finish() moves the bytes out, so the caller must not write to it
// afterwards. Bold must be off on entry, since the thanks and the footer lines print in whatever
// state they find.
std::string close_detailed(EscPosBuilder&& b, std::string_view thanks, const PrintReceiptPayload& p) {
    b.blank();
    b.align(Align::centre);
    b.line({thanks, p.shop_name, "!"});
    b.blank();
    b.line("Keep this receipt for your records.");
    b.footer_lines();
    return std::move(b).finish();
}

// Called while alignment is still left, so the staff line prints on the left and only the thanks
// and footer are centred. Like close_detailed it uses up the builder.
std::string close_compact(EscPosBuilder&& b, const PrintReceiptPayload& p) {
    b.line({"Staff: ", p.staff_name});
    b.blank();
    b.align(Align::centre);
    b.line("Thank you!");
    b.footer_lines();
    return std::move(b).finish();
}

// A line may be sold, bought, both or neither; each list keeps request order.
struct TradeInPartition {
    // Both lists refer to elements of the payload's lines rather than copying them, so the payload
    // must outlive the partition and its lines must not change meanwhile.
    Lines sold;
    Lines bought;
};

// The two tests are independent. A line with sell price 100, discount 10 and net 90 is only sold;
// sell 0 and net -50 is only bought; sell 20 and net -30 is in both lists and prints in both
// sections. Sell -5 with net 0 and no discount is in neither and is not printed.
TradeInPartition partition(const PrintReceiptPayload& p) {
    TradeInPartition parts;
    for (const auto& item : p.lines) {
        if (item.sell_price > 0 || item.discount > 0) parts.sold.emplace_back(item);
        if (item.net_price < 0 || item.sell_price == 0) parts.bought.emplace_back(item);
    }
    return parts;
}

// The sign of the total chooses the label and is then dropped: -25 prints as the shop paying 25.
// Zero counts as the customer paying.
void pays_row(EscPosBuilder& b, double total_net) {
    if (total_net >= 0) {
        b.row("Customer pays:", b.money(total_net));
    } else {
        b.row("Shop pays:", b.money(std::fabs(total_net)));
    }
}

std::string render_sales_detailed(const PrintReceiptPayload& p, uint32_t paper_width,
                                  std::optional<std::string_view> label, const Style& style) {
    auto b = open_detailed(p, paper_width, "SALES INVOICE", label, style);
    b.bold(Switch::on);
    b.line("ITEMS");
    b.bold(Switch::off);
    b.thin_separator();

    // Subtotal adds prices before discount. Items of 100 with discount 10 and 50 with none give a
    // subtotal of 150 and a total discount of 10.
    double subtotal = 0;
    double total_discount = 0;
    for (size_t i = 0; i < p.lines.size(); ++i) {
        const auto& item = p.lines[i];
        numbered_heading(b, i + 1, item);
        serial_number(b, "   ", item);
        b.row("   Price:", b.money(item.sell_price));
        if (item.discount > 0) {
            b.row("   Discount:", discount_text(b, item.discount));
            total_discount += item.discount;
        }
        b.row("   Net:", b.money(item.net_price));
        subtotal += item.sell_price;
        // A blank line goes between items but not after the last, where the separator follows
        // directly.
        if (i + 1 < p.lines.size()) b.blank();
    }
    b.separator();

    // With no discount on any line these two rows are skipped and the receipt goes straight to the
    // total.
    if (total_discount > 0) {
        b.row("Subtotal:", b.money(subtotal));
        b.row("Total Discount:", discount_text(b, total_discount));
        b.thin_separator();
    }
    b.bold(Switch::on);
    // double_height sends a whole mode byte that includes bold's bit, 0x18 here and 0x08 when
    // switched off, so the row stays bold. Only the height doubles, so row() can still pad to the
    // normal line width.
    b.double_height(Switch::on);
    b.row("TOTAL:", b.money(p.total_net));
    b.double_height(Switch::off);
    b.bold(Switch::off);
    b.separator();
    return close_detailed(std::move(b), "Thank you for shopping at ", p);
}

// Has no title line, so bold goes off right after the shop name and the header lines.
std::string render_sales_compact(const PrintReceiptPayload& p, uint32_t paper_width,
                                 std::optional<std::string_view> label, const Style& style) {
    auto b = open_receipt(p, paper_width, style);
    b.bold(Switch::off);
    label_block(b, label);
    b.blank();
    centred_header(b, p);
    b.align(Align::left);
    b.thin_separator();

    for (const auto& item : p.lines) {
        b.bold(Switch::on);
        b.line(item.name);
        b.bold(Switch::off);
        serial_number(b, "  ", item);
        // A discounted item takes two rows, price with discount and then net. Without a discount
        // only the sell price is shown.
        if (item.discount > 0) {
            b.row("  Price: " + b.money(item.sell_price), "Disc: " + discount_text(b, item.discount));
            b.row("  Net:", b.money(item.net_price));
        } else {
            b.row("  Price:", b.money(item.sell_price));
        }
    }

    b.thin_separator();
    b.bold(Switch::on);
    b.row("TOTAL:", b.money(p.total_net));
    b.bold(Switch::off);
    b.thin_separator();
    return close_compact(std::move(b), p);
}

std::string render_trade_in_detailed(const PrintReceiptPayload& p, uint32_t paper_width,
                                     std::optional<std::string_view> label, const Style& style) {
    auto b = open_detailed(p, paper_width, "TRADE-IN INVOICE", label, style);

    // Either section is left out, heading and total included, when its list is empty. Numbering
    // restarts at 1 in each.
    auto parts = partition(p);
    if (!parts.sold.empty()) {
        b.bold(Switch::on);
        b.line("SOLD TO CUSTOMER:");
        b.bold(Switch::off);
        b.thin_separator();
        double sell_total = 0;
        size_t number = 0;
        for (const ReceiptLine& item : parts.sold) {
            numbered_heading(b, ++number, item);
            serial_number(b, "   ", item);
            b.row("   Price:", b.money(item.sell_price));
            if (item.discount > 0) b.row("   Discount:", discount_text(b, item.discount));
            b.row("   Net:", b.money(item.net_price));
            // Sums net prices, after discount, unlike the subtotal of the detailed sales layout,
            // which sums sell prices.
            sell_total += item.net_price;
        }
        b.thin_separator();
        b.bold(Switch::on);
        b.row("Sell Total:", b.money(sell_total));
        b.bold(Switch::off);
        b.separator();
    }
    if (!parts.bought.empty()) {
        b.bold(Switch::on);
        b.line("BOUGHT FROM CUSTOMER:");
        b.bold(Switch::off);
        b.thin_separator();
        double buy_total = 0;
        size_t number = 0;
        for (const ReceiptLine& item : parts.bought) {
            numbered_heading(b, ++number, item);
            serial_number(b, "   ", item);
            b.row("   Value:", b.money(std::fabs(item.net_price)));
            // Bought lines normally carry a negative net price, so the absolute value is both
            // printed and summed: -50 and -30 give a buy total of 80.
            buy_total += std::fabs(item.net_price);
        }
        b.thin_separator();
        b.bold(Switch::on);
        b.row("Buy Total:", b.money(buy_total));
        b.bold(Switch::off);
        b.separator();
    }

    b.bold(Switch::on);
    b.double_height(Switch::on);
    pays_row(b, p.total_net);
    b.double_height(Switch::off);
    b.bold(Switch::off);
    b.separator();
    return close_detailed(std::move(b), "Thank you for trading at ", p);
}

std::string render_trade_in_compact(const PrintReceiptPayload& p, uint32_t paper_width,
                                    std::optional<std::string_view> label, const Style& style) {
    auto b = open_receipt(p, paper_width, style);
    b.line("TRADE-IN INVOICE");
    b.bold(Switch::off);
    label_block(b, label);
    centred_header(b, p);
    b.align(Align::left);
    b.separator();

    auto parts = partition(p);
    if (!parts.sold.empty()) {
        b.bold(Switch::on);
        b.line("SOLD TO CUSTOMER:");
        b.bold(Switch::off);
        for (const ReceiptLine& item : parts.sold) {
            b.line(item.name);
            serial_number(b, "  ", item);
            // The label says price but the amount is the net one, as discounts are not itemised
            // here. An item at 100 less 10 shows 90, where the detailed layout shows all three
            // figures.
            b.row("  Price:", b.money(item.net_price));
        }
        b.thin_separator();
    }
    if (!parts.bought.empty()) {
        b.bold(Switch::on);
        b.line("BOUGHT FROM CUSTOMER:");
        b.bold(Switch::off);
        for (const ReceiptLine& item : parts.bought) {
            b.line(item.name);
            serial_number(b, "  ", item);
            b.row("  Value:", b.money(std::fabs(item.net_price)));
        }
        b.thin_separator();
    }

    b.separator();
    b.bold(Switch::on);
    pays_row(b, p.total_net);
    b.bold(Switch::off);
    b.thin_separator();
    return close_compact(std::move(b), p);
}

}  // namespace

std::string build_sales_receipt_detailed(const PrintReceiptPayload& p, uint32_t paper_width,
                                         std::optional<std::string_view> label) {
    // Fixes the layout, bypassing choose_layout, and uses the default encoding and settings; the
    // three functions after this one do the same for theirs.
    return render_sales_detailed(p, paper_width, label, {{}, default_receipt_settings()});
}

std::string build_sales_receipt_compact(const PrintReceiptPayload& p, uint32_t paper_width,
                                        std::optional<std::string_view> label) {
    return render_sales_compact(p, paper_width, label, {{}, default_receipt_settings()});
}

std::string build_trade_in_receipt_detailed(const PrintReceiptPayload& p, uint32_t paper_width,
                                            std::optional<std::string_view> label) {
    return render_trade_in_detailed(p, paper_width, label, {{}, default_receipt_settings()});
}

std::string build_trade_in_receipt_compact(const PrintReceiptPayload& p, uint32_t paper_width,
                                           std::optional<std::string_view> label) {
    return render_trade_in_compact(p, paper_width, label, {{}, default_receipt_settings()});
}

std::string build_receipt(Layout layout, const PrintReceiptPayload& p, uint32_t paper_width,
                          std::optional<std::string_view> label, TextEncoding encoding) {
    return build_receipt(layout, p, paper_width, label, encoding, default_receipt_settings());
}

std::string build_receipt(Layout layout, const PrintReceiptPayload& p, uint32_t paper_width,
                          std::optional<std::string_view> label, TextEncoding encoding,
                          const ReceiptSettings& settings) {
    const Style style{encoding, settings};
    switch (layout) {
        case Layout::sales_detailed: return render_sales_detailed(p, paper_width, label, style);
        case Layout::trade_in_detailed: return render_trade_in_detailed(p, paper_width, label, style);
        case Layout::trade_in_compact: return render_trade_in_compact(p, paper_width, label, style);
        // Leaves the switch for the return below it, which also gives a value outside the
        // enumeration a compact sales receipt.
        case Layout::sales_compact: break;
    }
    return render_sales_compact(p, paper_width, label, style);
}

// The builder must have been made with this same encoding: the page was selected when it was
// constructed, and here the encoding only supplies the name. Leaves the alignment centred and does
// not finish the receipt.
void code_page_chart_section(EscPosBuilder& b, TextEncoding encoding) {
    constexpr std::string_view k_hex = "0123456789ABCDEF";
    std::string_view name = encoding.page ? encoding.page->name : k_utf8;
    b.align(Align::left);
    // A row takes 3 columns plus 2 per cell. Sixteen cells need 35, too many for a 32-column line,
    // while eight need 19.
    const unsigned per_row = b.width() >= 48 ? 16 : 8;
    std::string heading = "   ";
    for (unsigned column = 0; column < per_row; ++column) heading += {' ', k_hex[column]};
    b.line(heading);
    // The counter is wider than a byte so that it can reach 0x100 and end the loop. With eight
    // cells a row the character code is the row label plus the column heading: row 88, column 3 is
    // 0x8B.
    for (unsigned first = 0x80; first <= 0xFF; first += per_row) {
        std::string row{k_hex[first >> 4], k_hex[first & 0xF], ' '};
        for (unsigned cell = first; cell < first + per_row; ++cell) row += {' ', static_cast<char>(cell)};
        // The cells are already bytes of the page, so they must skip the conversion that line()
        // applies. page_bytes adds no LF; the blank() after it ends the row.
        b.page_bytes(row);
        b.blank();
    }

    b.blank();
    b.align(Align::centre);
    b.line({"Compare with a ", name, " chart."});
    b.line("If letters differ, set the");
    b.line("printer's own ESC t number.");
}

std::string build_code_page_chart(TextEncoding encoding, uint32_t paper_width) {
    EscPosBuilder b(paper_width, encoding);
    b.line(encoding.page ? encoding.page->name : k_utf8);
    b.double_height(Switch::off);
    b.line({"Code page chart, ESC t ", std::to_string(encoding.number)});
    b.bold(Switch::off);
    b.blank();
    code_page_chart_section(b, encoding);
    return std::move(b).finish();
}

// Only the exact text "detailed" selects a detailed layout; a missing or different style gives the
// compact one. Any invoice type other than "trade_in" is treated as a sale.
Layout choose_layout(const PrintReceiptPayload& p) {
    bool detailed = p.thermal_style && *p.thermal_style == "detailed";
    if (p.invoice_type == "trade_in") return detailed ? Layout::trade_in_detailed : Layout::trade_in_compact;
    return detailed ? Layout::sales_detailed : Layout::sales_compact;
}

// Clamps to 1 to 3: a missing count, 0 or -2 gives 1, and 7 gives 3.
int copy_count(const PrintReceiptPayload& p) {
    int copies = p.copies.value_or(1);
    if (copies < 1) return 1;
    return copies > 3 ? 3 : copies;
}

// The index counts from 0. With two labels, index 2 gives no label, and that copy prints without
// the starred line. The result is a view into the payload, which must outlive it.
std::optional<std::string_view> copy_label(const PrintReceiptPayload& p, int index) {
    if (!p.copy_labels || index < 0 || static_cast<size_t>(index) >= p.copy_labels->size()) return std::nullopt;
    return (*p.copy_labels)[static_cast<size_t>(index)];
}

std::string build_copy(const PrintReceiptPayload& p, uint32_t paper_width, int index) {
    return build_copy(p, paper_width, index, {});
}

std::string build_copy(const PrintReceiptPayload& p, uint32_t paper_width, int index, TextEncoding encoding) {
    return build_receipt(choose_layout(p), p, paper_width, copy_label(p, index), encoding);
}

std::string build_copy(const PrintReceiptPayload& p, uint32_t paper_width, int index, TextEncoding encoding,
                       const ReceiptSettings& settings) {
    return build_receipt(choose_layout(p), p, paper_width, copy_label(p, index), encoding, settings);
}

}  // namespace korvel::printer
