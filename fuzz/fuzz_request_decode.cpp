// The JSON request decoder on any bytes, as a receipt and as a pairing record.
// Beyond not crashing: a decoded record written back as JSON decodes to the same record,
// and a refusal is one line of text.
#include "http_server/request_decode.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

using korvel::http_server::decode_pair_request;
using korvel::http_server::decode_print_receipt;
using korvel::http_server::DecodeError;
using korvel::printer::PrintReceiptPayload;
using json = nlohmann::ordered_json;

// Ends the process through abort, which libFuzzer reports as a crash and so keeps the input that
// broke the rule. Since it never returns, the code after a failed check may read a result as if
// the check had passed.
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_request_decode: %s\n", what);
    std::abort();
}

// Leaves the key out when there is no value instead of writing null, so an absent field is still
// absent on the second decode.
template <class T>
void put_optional(json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

// The inverse of the receipt decoder: the keys must be the ones it reads. A field added to the
// payload but not here would be lost on the way and reported as a changed receipt.
json to_json(const PrintReceiptPayload& p) {
    json out = {{"invoiceNumber", p.invoice_number},
                {"shopName", p.shop_name},
                {"staffName", p.staff_name},
                {"createdAt", p.created_at}};
    put_optional(out, "customerName", p.customer_name);
    put_optional(out, "customerPhone", p.customer_phone);
    // Set before the loop, so a receipt without lines is written with an empty array and not
    // without the key.
    out["lines"] = json::array();
    for (const auto& line : p.lines) {
        // A list holding one pair that starts with a string becomes an object, here {"name": ...},
        // which the keyed writes below need.
        json item = {{"name", line.name}};
        put_optional(item, "uniqueKey", line.unique_key);
        item["sellPrice"] = line.sell_price;
        item["discount"] = line.discount;
        item["netPrice"] = line.net_price;
        out["lines"].push_back(std::move(item));
    }
    out["totalNet"] = p.total_net;
    out["invoiceType"] = p.invoice_type;
    if (p.copies) out["copies"] = static_cast<unsigned>(*p.copies);
    put_optional(out, "copyLabels", p.copy_labels);
    put_optional(out, "thermalStyle", p.thermal_style);
    return out;
}

void check_refusal(const DecodeError& error) {
    if (error.message.empty()) fault("empty refusal message");
    if (error.message.find('\n') != std::string::npos) fault("refusal message spans lines");
}

// Doubles compare by bits, so that -0.0 and 0.0 count as different.
bool same(const PrintReceiptPayload& a, const PrintReceiptPayload& b) {
    auto bits = [](double v) {
        uint64_t out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    };
    // The plain comparison comes first because the loop indexes both line lists by the length of
    // the first. The bit comparison then only adds what == lets pass: 0.0 == -0.0 is true, yet
    // their sign bits differ.
    if (!(a == b) || bits(a.total_net) != bits(b.total_net)) return false;
    for (size_t i = 0; i < a.lines.size(); ++i) {
        if (bits(a.lines[i].sell_price) != bits(b.lines[i].sell_price) ||
            bits(a.lines[i].discount) != bits(b.lines[i].discount) ||
            bits(a.lines[i].net_price) != bits(b.lines[i].net_price))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);

    auto receipt = decode_print_receipt(body);
    if (receipt) {
        // dump throws on a string that is not valid UTF-8 and nothing here catches it, so a
        // decoder that lets such text through also ends the run.
        auto again = decode_print_receipt(to_json(*receipt).dump());
        if (!again) fault(("a decoded receipt does not decode again: " + again.error().message).c_str());
        if (!same(*receipt, *again)) fault("a decoded receipt changes when written back and decoded again");
    } else {
        check_refusal(receipt.error());
    }

    auto pairing = decode_pair_request(body);
    if (pairing) {
        json out = {{"token", pairing->token}, {"shopId", pairing->shop_id}};
        auto again = decode_pair_request(out.dump());
        if (!again || !(*again == *pairing)) fault("a decoded pairing changes when written back and decoded again");
    } else {
        check_refusal(pairing.error());
    }
    // The decoder's own reader and the library read every body alike.
    auto by_library = korvel::http_server::library_reading::decode_print_receipt(body);
    // The first test settles whether both accepted, so the second may read both values or both
    // errors. Refusals must be equal too, not just both be refusals.
    if (receipt.has_value() != by_library.has_value() ||
        (receipt ? !same(*receipt, *by_library) : !(receipt.error() == by_library.error())))
        fault("the quick reader and the library read a receipt differently");
    auto pairing_by_library = korvel::http_server::library_reading::decode_pair_request(body);
    if (pairing.has_value() != pairing_by_library.has_value() ||
        (pairing ? !(*pairing == *pairing_by_library) : !(pairing.error() == pairing_by_library.error())))
        fault("the quick reader and the library read a pairing differently");
    // Both records read the same JSON syntax: a body is malformed for both or for neither.
    bool receipt_syntax = !receipt && receipt.error().kind == korvel::http_server::DecodeErrorKind::syntax;
    bool pairing_syntax = !pairing && pairing.error().kind == korvel::http_server::DecodeErrorKind::syntax;
    // An accepted body counts as no syntax error. A body cut short after {"token" must set both
    // flags, while one that is a good pairing but lacks receipt fields must set neither.
    if (receipt_syntax != pairing_syntax) fault("the two decoders disagree on whether the body is JSON");
    return 0;
}
