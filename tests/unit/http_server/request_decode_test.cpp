/*
 * Feeds JSON texts to the print receipt and pair request decoders and checks what comes back: the
 * decoded value, or the kind and wording of the error. Receipt texts mostly start from one valid
 * body into which helpers splice optional keys or other lines, or from which they cut a key, so a
 * case differs from a good request in one place. The comparison test lists no expected results; it
 * runs the same text through the decoder and through `library_reading`, which acts as the
 * reference. Bounds are named constants where texts are built but spelled out as 50000 and 65536
 * in the expected messages, so changing a bound means changing those messages too.
 */
#include "http_server/request_decode.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

namespace korvel::http_server {
namespace {

using printer::PrintReceiptPayload;
using printer::ReceiptLine;

// Two details matter to the helpers and cases. The text holds no `]`, so `without("lines")` finds
// the true end of the array, and its netPrice is followed by `}`, so a search for `1099.5,` skips
// it and lands on totalNet.
constexpr std::string_view k_line =
    R"({"name":"Phone X","uniqueKey":"SN1","sellPrice":1200,"discount":100.5,"netPrice":1099.5})";

// A valid body with `extra` spliced in after the required keys ("" leaves it minimal).
std::string body(std::string_view extra = "", std::string_view lines = k_line) {
    // Key order counts here: invoiceType stays last, with no comma after it, so the text can take
    // either the closing brace or a comma and `extra`.
    std::string out = R"({"invoiceNumber":"INV-1","shopName":"Shop","staffName":"Dana","createdAt":"now",)";
    // An empty `lines` yields `"lines":[]`, and the cases that turn the array into null or an
    // object search for that `[]`.
    out += R"("lines":[)" + std::string(lines) + R"(],"totalNet":1099.5,"invoiceType":"sale")";
    if (!extra.empty()) out += "," + std::string(extra);
    return out + "}";
}

// `body` with one required key taken out.
std::string without(std::string_view key) {
    // Starts from the minimal body, so only keys found there can be taken out; another name leaves
    // the text unchanged.
    auto out = body();
    // Matches the key, its value and a following comma if there is one: for totalNet that is
    // `"totalNet":1099.5,`. The value may be a string without inner quotes, a number, or an array
    // up to its first `]`. The key goes into the pattern unescaped, so it must hold no regex
    // metacharacters.
    std::regex pair("\"" + std::string(key) + R"(":("[^"]*"|[-0-9.e]+|\[[^\]]*\]),?)");
    // Only the first match goes. A key that also occurs inside a line, which comes before totalNet
    // and invoiceType, would be cut from the line.
    out = std::regex_replace(out, pair, "", std::regex_constants::format_first_only);
    // Removing the last key leaves the comma before it, as in `"totalNet":1099.5,}`. That would be
    // a syntax error instead of a missing field, so the comma, second from the end, is erased.
    if (out.ends_with(",}")) out.erase(out.size() - 2, 1);
    return out;
}

// `count` copies of `item`, comma separated.
std::string repeated(std::string_view item, size_t count) {
    std::string out;
    // The separator goes before each item except the first, so "0" three times gives `0,0,0` and a
    // count of 0 gives an empty string.
    for (size_t i = 0; i < count; ++i) (out += i ? "," : "") += item;
    return out;
}

// `bytes` counts the content alone; the quotes add two more. A request for 65537 makes a token of
// 65539 bytes, while the decoder's message is expected to report 65537.
std::string text_of(size_t bytes) { return "\"" + std::string(bytes, 'x') + "\""; }

// The two refusals map to `DecodeErrorKind`: `syntax` for text that cannot be read as JSON, `data`
// for well-formed JSON with the wrong shape, range or size.
enum class Outcome { accepted, syntax, data };

struct Case {
    const char* what;
    // Owns its text, since most bodies are temporaries built while the table is initialised.
    std::string body;
    Outcome outcome;
    // For a data error the message must begin with this. The receipt test accepts it anywhere in a
    // syntax message.
    std::string message_prefix;  // of the refusal; empty: not checked
};

// The table fixes which verdict wins. A syntax error outranks a shape error met earlier:
// `{"copies":256,"lines":[` is refused as syntax. Reading ends with the first value, so
// `}}garbage` after it does no harm. Unknown keys may repeat and may hold arrays beyond the
// element bound, but their values must still be readable, so 1e400 under `note` is refused. A
// known key may not repeat, even if it was null the first time. Numbers for copies are judged by
// their spelling: 2 passes, 2.0 and 2e0 do not.
TEST(DecodePrintReceipt, AcceptsOrRefusesEachBody) {
    // Edits of the form `body().replace(body().find(...), n, ...)` take the offset from one copy
    // and apply it to another, which works because `body` returns the same text for the same
    // arguments. The count must equal the length of the text sought, such as 6 for `1099.5` with
    // its comma left in place. The control character and ill-formed UTF-8 sit in ordinary literals
    // between raw ones, because a raw literal would keep the backslash; the split also stops
    // `\x1B` from swallowing the `b` after it as another hex digit.
    const Case cases[] = {
        {"minimal", body(), Outcome::accepted, ""},
        // Bounds on what a body decodes to.
        {"lines at the bound", body("", repeated(k_line, k_max_array_elements)), Outcome::accepted, ""},
        {"a line too many",
         body("", repeated(R"({"name":"","sellPrice":0,"discount":0,"netPrice":0})", k_max_array_elements + 1)),
         Outcome::data, "invalid length for `lines`: more than 50000 elements, expected at most 50000"},
        {"copy labels beyond the bound", body(R"("copyLabels":[)" + repeated(R"("")", 100'000) + "]"), Outcome::data,
         "invalid length for `copyLabels`: more than 50000 elements"},
        {"too many lines in broken JSON", body("", repeated(k_line, k_max_array_elements + 1)).substr(0, 70'000),
         Outcome::syntax, ""},
        {"an unknown key's long array is skipped", body(R"("extra":[)" + repeated("0", 100'000) + "]"),
         Outcome::accepted, ""},
        {"text at the bound", body(R"("customerName":)" + text_of(k_max_text_bytes)), Outcome::accepted, ""},
        {"text too long", body(R"("customerName":)" + text_of(k_max_text_bytes + 1)), Outcome::data,
         "invalid length for `customerName`: 65537 bytes, expected a string of at most 65536 bytes"},
        {"line text too long",
         body("", R"({"name":)" + text_of(k_max_text_bytes + 1) + R"(,"sellPrice":0,"discount":0,"netPrice":0})"),
         Outcome::data, "lines[0].name: invalid length for `name`: 65537 bytes"},
        {"copy label too long", body(R"("copyLabels":["A",)" + text_of(k_max_text_bytes + 1) + "]"), Outcome::data,
         "copyLabels[1]: invalid length: 65537 bytes"},
        {"every optional key",
         body(R"("customerName":"Sam","customerPhone":"1","copies":2,"copyLabels":["A","B"],)"
              R"("thermalStyle":"detailed")"),
         Outcome::accepted, ""},
        {"optional keys null",
         body(R"("customerName":null,"customerPhone":null,"copies":null,"copyLabels":null,)"
              R"("thermalStyle":null)"),
         Outcome::accepted, ""},
        {"no lines", body("", ""), Outcome::accepted, ""},
        {"copies 0", body(R"("copies":0)"), Outcome::accepted, ""},
        {"copies 255", body(R"("copies":255)"), Outcome::accepted, ""},
        {"copies 256", body(R"("copies":256)"), Outcome::data, "invalid value for `copies`: 256, expected an integer"},
        {"copies -1", body(R"("copies":-1)"), Outcome::data, "invalid value for `copies`: -1"},
        {"copies 2.5", body(R"("copies":2.5)"), Outcome::data, "invalid value for `copies`: 2.5"},
        {"copies 2.0", body(R"("copies":2.0)"), Outcome::data, "invalid value for `copies`: 2.0"},
        {"copies 2e0", body(R"("copies":2e0)"), Outcome::data, "invalid value for `copies`: 2e0"},
        {"copies as text", body(R"("copies":"2")"), Outcome::data,
         "invalid type for `copies`: a string, expected an integer from 0 to 255"},
        {"no invoiceType", without("invoiceType"), Outcome::data, "missing field `invoiceType`"},
        {"empty invoiceType", body().replace(body().find("\"sale\""), 6, "\"\""), Outcome::accepted, ""},
        {"several missing: the first in table order", R"({"lines":[],"totalNet":1})", Outcome::data,
         "missing field `invoiceNumber`"},
        {"shopName and invoiceType missing",
         without("invoiceType").replace(without("invoiceType").find("\"shopName\":\"Shop\","), 18, ""), Outcome::data,
         "missing field `shopName`"},
        {"no lines key", without("lines"), Outcome::data, "missing field `lines`"},
        {"no totalNet", without("totalNet"), Outcome::data, "missing field `totalNet`"},
        {"invoiceNumber null", body().replace(body().find("\"INV-1\""), 7, "null"), Outcome::data,
         "invalid type for `invoiceNumber`: null, expected a string"},
        {"totalNet as text", body().replace(body().find("1099.5,"), 6, "\"1\""), Outcome::data,
         "invalid type for `totalNet`: a string, expected a number"},
        {"totalNet true", body().replace(body().find("1099.5,"), 6, "true"), Outcome::data,
         "invalid type for `totalNet`: a boolean, expected a number"},
        {"lines null", body("", "").replace(body("", "").find("[]"), 2, "null"), Outcome::data,
         "invalid type for `lines`: null, expected an array of objects"},
        {"lines an object", body("", "").replace(body("", "").find("[]"), 2, "{}"), Outcome::data,
         "invalid type for `lines`: an object, expected an array of objects"},
        {"a line that is text", body("", std::string(k_line) + R"(,"x")"), Outcome::data,
         "lines[1]: invalid type: a string, expected an object"},
        {"a line without discount", body("", std::string(k_line) + R"(,{"name":"A","sellPrice":1,"netPrice":1})"),
         Outcome::data, "lines[1].discount: missing field `discount`"},
        {"a line with discount 0", body("", R"({"name":"A","sellPrice":1,"discount":0,"netPrice":1})"),
         Outcome::accepted, ""},
        {"a line price as text", body("", R"({"name":"A","sellPrice":"1","discount":0,"netPrice":1})"), Outcome::data,
         "lines[0].sellPrice: invalid type for `sellPrice`: a string, expected a number"},
        {"uniqueKey null", body("", R"({"name":"A","uniqueKey":null,"sellPrice":1,"discount":0,"netPrice":1})"),
         Outcome::accepted, ""},
        {"duplicate key inside a line", body("", R"({"name":"A","name":"B","sellPrice":1,"discount":0,"netPrice":1})"),
         Outcome::data, "lines[0].name: duplicate field `name`"},
        {"duplicate key at the top", body(R"("copies":1,"copies":1)"), Outcome::data, "duplicate field `copies`"},
        {"duplicate optional key given null first", body(R"("customerName":null,"customerName":"Sam")"), Outcome::data,
         "duplicate field `customerName`"},
        {"unknown key", body(R"("note":"hello","NOTE":{"a":[1,{"b":null}],"a":2})"), Outcome::accepted, ""},
        {"an unknown key twice", body(R"("note":1,"note":2)"), Outcome::accepted, ""},
        {"keys are case-sensitive", body(R"("Copies":"many")"), Outcome::accepted, ""},
        {"copyLabels with a number", body(R"("copyLabels":["A",1])"), Outcome::data,
         "copyLabels[1]: invalid type: a number, expected a string"},
        {"copyLabels as text", body(R"("copyLabels":"A")"), Outcome::data,
         "invalid type for `copyLabels`: a string, expected an array of strings"},
        {"thermalStyle a number", body(R"("thermalStyle":5)"), Outcome::data,
         "invalid type for `thermalStyle`: a number, expected a string"},
        {"a trailing value after the object", body() + R"( {"more":1})", Outcome::accepted, ""},
        {"trailing garbage after the object", body() + "}}garbage", Outcome::accepted, ""},
        {"root an array", "[]", Outcome::data, "invalid type: an array, expected an object"},
        {"root null", "null", Outcome::data, "invalid type: null, expected an object"},
        {"empty body", "", Outcome::syntax, ""},
        {"only spaces", "  \n", Outcome::syntax, ""},
        {"cut short", body().substr(0, 40), Outcome::syntax, ""},
        {"cut short after a shape error", R"({"copies":256,"lines":[)", Outcome::syntax, ""},
        {"bad token", R"({"invoiceNumber":'x'})", Outcome::syntax, ""},
        {"number too large for a double", body(R"("note":1e400)"), Outcome::syntax, "number overflow"},
        {"totalNet too large for a double", body().replace(body().find("1099.5,"), 6, "2e308"), Outcome::syntax,
         "number overflow"},
        {"raw control character in a string",
         body(R"("customerName":"a)"
              "\x1B"
              R"(b")"),
         Outcome::syntax, ""},
        {"ill-formed UTF-8",
         body(R"("customerName":")"
              "\xC3\x28"
              R"(")"),
         Outcome::syntax, ""},
    };
    for (const auto& c : cases) {
        // A fresh result for each row, and the checks below are non-fatal, so one failing row does
        // not hide the rest.
        auto result = decode_print_receipt(c.body);
        switch (c.outcome) {
            // GoogleTest evaluates the streamed part only when the check fails, so `error()` is
            // read only when there is an error to read.
            case Outcome::accepted: EXPECT_TRUE(result) << c.what << ": " << result.error().message; break;
            case Outcome::syntax:
            case Outcome::data:
                // Leaves the switch before the checks below, which would call `error()` on a
                // result that holds a value.
                if (result) {
                    ADD_FAILURE() << c.what << ": accepted " << c.body;
                    break;
                }
                EXPECT_EQ(result.error().kind,
                          c.outcome == Outcome::syntax ? DecodeErrorKind::syntax : DecodeErrorKind::data)
                    << c.what << ": " << result.error().message;
                // Applies to rows without an expected text too: a refusal must say something.
                EXPECT_FALSE(result.error().message.empty()) << c.what;
                if (c.outcome == Outcome::syntax && c.message_prefix.empty()) break;
                if (c.outcome == Outcome::syntax) {
                    // Searched for anywhere, because the reader's own wording may come before the
                    // phrase, as with "number overflow".
                    EXPECT_NE(result.error().message.find(c.message_prefix), std::string::npos)
                        << c.what << ": " << result.error().message;
                } else {
                    EXPECT_TRUE(result.error().message.starts_with(c.message_prefix))
                        << c.what << ": " << result.error().message;
                }
                break;
        }
    }
}

TEST(DecodePrintReceipt, FillsEveryField) {
    auto result = decode_print_receipt(
        R"({"note":1,"invoiceNumber":"INV-7","shopName":"Shop \u00e9","staffName":"Dana","createdAt":"2024-05-01",)"
        R"("customerName":"Ann\u001bp","customerPhone":"0400","lines":[)"
        R"({"name":"A","uniqueKey":"SN","sellPrice":10,"discount":-1.25,"netPrice":11.25},)"
        R"({"netPrice":-5,"discount":0,"sellPrice":0,"name":"B"}],)"
        R"("totalNet":-1e3,"invoiceType":"trade_in","copies":3,"copyLabels":["X",""],"thermalStyle":"detailed"})");
    ASSERT_TRUE(result) << result.error().message;
    // Comparing a whole payload also catches a value that landed in the wrong field, since nearly
    // all the texts and numbers differ.
    PrintReceiptPayload expected;
    expected.invoice_number = "INV-7";
    expected.shop_name = "Shop \xC3\xA9";
    expected.staff_name = "Dana";
    expected.created_at = "2024-05-01";
    expected.customer_name = "Ann\x1Bp";  // kept as sent; the layouts mend it
    expected.customer_phone = "0400";
    // Amounts are taken as given, with no check that they add up: the second line has price 0,
    // discount 0 and net -5. An absent uniqueKey becomes nullopt, not an empty string.
    expected.lines = {ReceiptLine{"A", "SN", 10, -1.25, 11.25}, ReceiptLine{"B", std::nullopt, 0, 0, -5}};
    expected.total_net = -1000;
    expected.invoice_type = "trade_in";
    expected.copies = 3;
    // An empty label is kept as an element, so the list still has two entries.
    expected.copy_labels = std::vector<std::string>{"X", ""};
    expected.thermal_style = "detailed";
    EXPECT_EQ(*result, expected);

    // With the optional keys absent, the fields must be nullopt rather than a default such as 0
    // copies or an empty list. An empty lines array is a valid value.
    auto minimal = decode_print_receipt(body("", ""));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->customer_name, std::nullopt);
    EXPECT_EQ(minimal->copies, std::nullopt);
    EXPECT_EQ(minimal->copy_labels, std::nullopt);
    EXPECT_EQ(minimal->thermal_style, std::nullopt);
    EXPECT_TRUE(minimal->lines.empty());

    // An explicit null reads the same as an absent key. `copies2` guards the name match: if a
    // prefix were enough, copies would hold 7.
    auto nulls = decode_print_receipt(body(R"("customerName":null,"copies":null,"copies2":7)"));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->customer_name, std::nullopt);
    EXPECT_EQ(nulls->copies, std::nullopt);
}

TEST(DecodePrintReceipt, NumbersInEveryForm) {
    // Covers the edges of the range: 18446744073709551615 has no exact double and rounds to
    // 18446744073709551616, as the C++ literal beside it does, and the last row is the largest
    // finite double.
    const std::pair<const char*, double> cases[] = {
        {"0", 0},
        {"-0.5", -0.5},
        {"1e3", 1000},
        {"1E-2", 0.01},
        {"18446744073709551615", 18446744073709551615.0},
        {"-9223372036854775808", -9223372036854775808.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (auto [text, value] : cases) {
        // The text goes in unquoted as the sellPrice token. The temporary strings live until the
        // end of this statement, so the views passed to `body` stay valid through the call.
        auto result = decode_print_receipt(
            body("", std::string(R"({"name":"A","sellPrice":)") + text + R"(,"discount":0,"netPrice":0})"));
        // Fatal, because the next line reads `lines[0]` from the result.
        ASSERT_TRUE(result) << text << ": " << result.error().message;
        // Exact equality on purpose: a value off by one rounding step has to fail.
        EXPECT_EQ(result->lines[0].sell_price, value) << text;
    }
}

TEST(DecodePairRequest, AcceptsOrRefusesEachBody) {
    // An object with neither key reports token, so token is checked before shopId. Empty strings
    // count as present, and the text bound is the same as for receipts.
    const Case cases[] = {
        {"empty strings", R"({"token":"","shopId":""})", Outcome::accepted, ""},
        {"unknown key", R"({"shopId":"s","token":"t","extra":[1]})", Outcome::accepted, ""},
        {"no shopId", R"({"token":"t"})", Outcome::data, "missing field `shopId`"},
        {"neither", R"({})", Outcome::data, "missing field `token`"},
        {"token null", R"({"token":null,"shopId":"s"})", Outcome::data, "invalid type for `token`: null"},
        {"shopId a number", R"({"token":"t","shopId":5})", Outcome::data, "invalid type for `shopId`: a number"},
        {"token twice", R"({"token":"t","token":"u","shopId":"s"})", Outcome::data, "duplicate field `token`"},
        {"not JSON", R"({"token":"t",)", Outcome::syntax, ""},
        {"long token", R"({"shopId":"s","token":)" + text_of(k_max_text_bytes) + "}", Outcome::accepted, ""},
        {"token too long", R"({"shopId":"s","token":)" + text_of(k_max_text_bytes + 1) + "}", Outcome::data,
         "invalid length for `token`: 65537 bytes"},
    };
    for (const auto& c : cases) {
        auto result = decode_pair_request(c.body);
        if (c.outcome == Outcome::accepted) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().message;
            continue;
        }
        // Fatal, unlike the receipt loop: a body wrongly accepted ends the test here, before
        // `error()` is read.
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind, c.outcome == Outcome::syntax ? DecodeErrorKind::syntax : DecodeErrorKind::data)
            << c.what;
        // A row with an empty prefix passes this check, as every string starts with the empty one.
        EXPECT_TRUE(result.error().message.starts_with(c.message_prefix)) << c.what << ": " << result.error().message;
    }
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(decode_pair_request(R"({"token":"abc","shopId":"shop-1"})"), (PairRequest{"abc", "shop-1"}));
}

// The decoder reads most bodies with a reader of its own and hands the rest to the JSON
// library; whichever reads a body, the outcome is the library's, to the bit and the letter.
TEST(DecodePrintReceipt, ReadsEveryBodyAsTheLibraryDoes) {
    // Both arguments are raw JSON tokens placed as they are, so a name brings its own quotes. That
    // lets a case pass `tru`, an unterminated string or `01`.
    auto line_with = [](std::string_view name, std::string_view price) {
        return body("", R"({"name":)" + std::string(name) + R"(,"sellPrice":)" + std::string(price) +
                            R"(,"discount":0,"netPrice":0})");
    };
    // No outcomes are listed, as the library decides them. Raw literals carry JSON escapes, while
    // ordinary ones carry real bytes, such as the tab in "tab\there". Among the byte sequences, C0
    // 80 is an overlong form, ED A0 80 encodes a surrogate, F4 90 80 80 lies above U+10FFFF and E2
    // 82 is cut short. The integers step around 18 and 19 digits and just past the 64-bit limits,
    // and the runs of 2000 brackets test deep nesting, closed and unclosed.
    const std::string bodies[] = {
        body(),
        body(R"("copies":2,"copyLabels":["A","B"],"thermalStyle":null,"customerName":"Ann")"),
        // Strings: escapes, raw UTF-8 and what the library refuses in them.
        line_with(R"("\"\\\/\b\f\n\r\t")", "1"),
        line_with(R"("caf\u00e9 \u20AC \ud83d\ude00 \u0000")", "1"),
        line_with(R"("\ud83d")", "1"),
        line_with(R"("\ud83d\u0041")", "1"),
        line_with(R"("\ude00")", "1"),
        line_with(R"("\u12G4")", "1"),
        line_with(R"("\x")", "1"),
        line_with("\"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"", "1"),
        line_with("\"\xC0\x80\"", "1"),
        line_with("\"\xED\xA0\x80\"", "1"),
        line_with("\"\xF4\x90\x80\x80\"", "1"),
        line_with("\"\xE2\x82\"", "1"),
        line_with("\"\x80\"", "1"),
        line_with("\"\xFF\"", "1"),
        line_with("\"tab\there\"", "1"),
        line_with("\"unterminated", "1"),
        // Numbers in each form the grammar has, and those it has not.
        line_with(R"("n")", "-0"),
        line_with(R"("n")", "-0.0"),
        line_with(R"("n")", "0.1"),
        line_with(R"("n")", "1.5E+2"),
        line_with(R"("n")", "123456789012345678"),
        line_with(R"("n")", "1234567890123456789"),
        line_with(R"("n")", "18446744073709551616"),
        line_with(R"("n")", "-9223372036854775809"),
        line_with(R"("n")", "1e400"),
        line_with(R"("n")", "1e-400"),
        line_with(R"("n")", "4.9e-324"),
        line_with(R"("n")", "01"),
        line_with(R"("n")", "1."),
        line_with(R"("n")", ".5"),
        line_with(R"("n")", "-"),
        line_with(R"("n")", "1e"),
        line_with(R"("n")", "+1"),
        body(R"("copies":2.0)"),
        body(R"("copies":256)"),
        body(R"("copies":-1)"),
        body(R"("copies":123456789012345678)"),
        // Literals, white space, the first value and what follows it.
        body(R"("copies":null,"extra":[true,false,null,{}])"),
        line_with("tru", "1"),
        line_with("nulll", "1"),
        " \t\r\n" + body() + " trailing words",
        "\f" + body(),
        "\xEF\xBB\xBF" + body(),
        "",
        "   ",
        "[]",
        "{}",
        "5",
        R"("text")",
        R"({"invoiceNumber":"1",})",
        R"({"invoiceNumber" "1"})",
        R"({"invoiceNumber":"1" "shopName":"S"})",
        R"({"lines":[{"name":"A"},]})",
        R"({"extra":)" + std::string(2000, '[') + std::string(2000, ']') + "}",
        R"({"extra":)" + std::string(2000, '[') + "}",
        body(R"("invoiceNumber":"again")"),
    };
    // Compares representations because `==` calls 0.0 and -0.0 equal, while their sign bits
    // differ; without it the `-0` and `-0.0` rows could lose their sign unnoticed. The copy needs
    // double to be as wide as the 64-bit integer.
    auto bits = [](double v) {
        uint64_t out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    };
    for (const auto& text : bodies) {
        // Names the body in any failure below, cut to 200 bytes because the nested ones run to
        // thousands.
        SCOPED_TRACE(text.substr(0, 200));
        auto ours = decode_print_receipt(text);
        auto library = library_reading::decode_print_receipt(text);
        // The streamed text is evaluated only when the two disagree, and then exactly one holds an
        // error: if ours has a value, the library's error is the one to show.
        ASSERT_EQ(ours.has_value(), library.has_value()) << (ours ? library.error().message : ours.error().message);
        if (!ours) {
            // Compares the error objects themselves, so agreeing that a body is bad is not enough.
            EXPECT_EQ(ours.error(), library.error());
            continue;
        }
        EXPECT_TRUE(*ours == *library);
        // The check above is non-fatal, so the sizes must be settled here before the loop indexes
        // both lists.
        ASSERT_EQ(ours->lines.size(), library->lines.size());
        for (size_t i = 0; i < ours->lines.size(); ++i)
            EXPECT_EQ(bits(ours->lines[i].sell_price), bits(library->lines[i].sell_price));
        // Compares whole results, so a refusal must match in its error just as an acceptance must
        // match in its value.
        EXPECT_EQ(decode_pair_request(text), library_reading::decode_pair_request(text));
    }
}

// A syntax message is the reader's own text, without the library's tag in front.
TEST(DecodePrintReceipt, SyntaxMessagesReadPlainly) {
    // The text stops right after a colon, so the reader meets the end of input where a value
    // should start.
    auto result = decode_print_receipt(R"({"invoiceNumber":)");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("parse error at line 1, column ")) << result.error().message;
    // The check above rules the tag out at the front; this one rules it out anywhere later in the
    // message.
    EXPECT_EQ(result.error().message.find("[json.exception"), std::string::npos) << result.error().message;
}

}  // namespace
}  // namespace korvel::http_server
