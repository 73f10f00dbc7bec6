// Laying out and decoding a 30-line receipt, the largest the shops print in practice.
#include "http_server/request_decode.hpp"
#include "printer/layout.hpp"
#include "printer/logo.hpp"

#include <benchmark/benchmark.h>

namespace {

using korvel::printer::PrintReceiptPayload;

PrintReceiptPayload thirty_line_sale() {
    PrintReceiptPayload p;
    p.invoice_number = "INV-2024-000123";
    p.shop_name = "Korvel Phones Central";
    p.staff_name = "Dana Whitfield";
    p.created_at = "2024-05-01T10:15:00+10:00";
    p.customer_name = "Samantha Lee";
    p.customer_phone = "0400 111 222";
    p.invoice_type = "sale";
    p.thermal_style = "detailed";
    for (int i = 0; i < 30; ++i) {
        double price = 100.0 * (i + 1) + 0.5;
        double discount = i % 3 == 0 ? 12.5 : 0;
        // The values are given by position, so their order must follow the fields of the line
        // type. Only odd lines carry a serial number, so both forms are laid out.
        p.lines.push_back({"Item number " + std::to_string(i + 1) + " with a longer name",
                           i % 2 ? std::optional<std::string>("SN-" + std::to_string(100000 + i)) : std::nullopt, price,
                           discount, price - discount});
        // Summed from the lines, so the total agrees with them: 46390 for the thirty.
        p.total_net += price - discount;
    }
    return p;
}

// The payload is built once, before the timed loop, so only the layout is measured. DoNotOptimize
// keeps the compiler from dropping a result nobody reads.
void BM_SalesDetailed30Lines(benchmark::State& state) {
    auto payload = thirty_line_sale();
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = korvel::printer::build_sales_receipt_detailed(payload, 80, "CUSTOMER COPY");
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    // A plain counter with the size of the last receipt built, not a rate.
    state.counters["receipt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SalesDetailed30Lines);

// The same receipt in a code page: ASCII text (the common case), then names in which
// every word carries letters that are converted or take their plain form.
void BM_SalesDetailed30LinesCodePage(benchmark::State& state) {
    auto payload = thirty_line_sale();
    // Argument 0 keeps the ASCII text; 1 swaps in the accented names, before timing starts.
    if (state.range(0)) {
        payload.customer_name = "Łukasz Müller-Øberg";
        for (auto& line : payload.lines) line.name = "Café “Crème” Straße Łódź € 5 – Ελλάδα";
    }
    // Looked up once outside the loop, so the search for the code page is not part of the figure.
    auto encoding = korvel::printer::text_encoding("CP858", std::nullopt);
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = korvel::printer::build_receipt(korvel::printer::Layout::sales_detailed, payload, 80, "CUSTOMER COPY",
                                                  encoding);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["receipt_bytes"] = static_cast<double>(bytes);
}
// Registers two runs, one for each kind of text.
BENCHMARK(BM_SalesDetailed30LinesCodePage)->Arg(0)->Arg(1);

// With the shop's receipt settings: none (the default path), then two decimals with a
// currency, a header and a footer, then those and a 576 x 200 logo, whose dots were made
// when it was set (the receipt copies 14,400 bytes of them).
void BM_SalesDetailed30LinesSettings(benchmark::State& state) {
    using namespace korvel::printer;
    auto payload = thirty_line_sale();
    ReceiptSettings settings;
    if (state.range(0) >= 1) {
        settings.money = {2, '.', Thousands::comma, "$", CurrencyPosition::before};
        settings.header = {"12 Main Street, Springfield", "VAT GB123456789"};
        settings.footer = {"Returns within 30 days with this receipt"};
    }
    if (state.range(0) >= 2) {
        GreyImage image{576, 200, std::vector<uint8_t>(576 * 200)};
        for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i % 576 * 255 / 575);
        settings.logo = std::make_shared<const LogoRaster>(make_raster(image, 576, Dither::diffusion));
    }
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = build_receipt(Layout::sales_detailed, payload, 80, "CUSTOMER COPY", {}, settings);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["receipt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SalesDetailed30LinesSettings)->Arg(0)->Arg(1)->Arg(2);

// Setting a logo: a 576 x 200 grey image scaled from twice its size and dithered, once.
void BM_MakeLogo(benchmark::State& state) {
    using namespace korvel::printer;
    GreyImage image{1152, 400, std::vector<uint8_t>(1152 * 400)};
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 7 % 256);
    for (auto _ : state) {
        auto logo = make_raster(image, 576, Dither::diffusion);
        benchmark::DoNotOptimize(logo);
    }
}
BENCHMARK(BM_MakeLogo)->Unit(benchmark::kMillisecond);

// Writes the JSON by hand, so the benchmarks need no serialiser. Every line has the same price,
// 1200.5 less 12.5 is 1188, and 30 x 1188 gives the fixed total of 35640.
std::string thirty_line_body() {
    std::string body = R"({"invoiceNumber":"INV-2024-000123","shopName":"Korvel Phones Central",)"
                       R"("staffName":"Dana Whitfield","createdAt":"2024-05-01T10:15:00+10:00",)"
                       R"("customerName":"Samantha Lee","customerPhone":"0400 111 222","lines":[)";
    for (int i = 0; i < 30; ++i) {
        if (i) body += ",";
        body += R"({"name":"Item number )" + std::to_string(i + 1) + R"( with a longer name","uniqueKey":"SN-)" +
                std::to_string(100000 + i) + R"(","sellPrice":1200.5,"discount":12.5,"netPrice":1188})";
    }
    return body + R"(],"totalNet":35640,"invoiceType":"sale","copies":2,"copyLabels":["A","B"]})";
}

// The body is built before timing starts. Each round decodes it afresh and also destroys the
// decoded payload, so that release is part of the time.
void BM_DecodeReceipt30Lines(benchmark::State& state) {
    auto body = thirty_line_body();
    for (auto _ : state) {
        auto payload = korvel::http_server::decode_print_receipt(body);
        benchmark::DoNotOptimize(payload);
    }
    // Total bytes over all rounds, from which the library reports bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeReceipt30Lines);

// The same body through the JSON library's parser alone, which the decoder falls back on.
void BM_DecodeReceipt30LinesLibrary(benchmark::State& state) {
    // Built by the same function as for the other decoder, so the two throughput figures compare
    // directly.
    auto body = thirty_line_body();
    for (auto _ : state) {
        auto payload = korvel::http_server::library_reading::decode_print_receipt(body);
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeReceipt30LinesLibrary);

}  // namespace
