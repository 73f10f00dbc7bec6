// The preview's cost: a typical receipt's ESC/POS bytes drawn at 80 mm, and drawn and
// written as a PNG, as POST /print/preview does on the blocking pool.
#include "preview/render.hpp"
#include "printer/layout.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace korvel;

// A typical sale: ten items, a serial number on every second, a discount on every third.
printer::PrintReceiptPayload typical_receipt() {
    printer::PrintReceiptPayload p;
    p.invoice_number = "INV-2027-0042";
    p.shop_name = "Korvel Phones";
    p.staff_name = "Anna";
    p.created_at = "2027-01-03 14:05";
    p.customer_name = "Jörg Müller";
    p.customer_phone = "+49 170 1234567";
    for (int i = 0; i < 10; ++i) {
        printer::ReceiptLine line;
        line.name = "Item " + std::to_string(i + 1) + " Galaxy A54 128GB";
        if (i % 2 == 0) line.unique_key = "35678910451234" + std::to_string(i);
        line.sell_price = 1000 + 100 * i;
        line.discount = i % 3 == 0 ? 50 : 0;
        line.net_price = line.sell_price - line.discount;
        p.lines.push_back(line);
    }
    p.total_net = 14300;
    p.thermal_style = "detailed";
    return p;
}

const std::string& typical_bytes() {
    static const std::string bytes = printer::build_copy(typical_receipt(), 80, 0);
    return bytes;
}

void BM_RenderTypicalReceipt(benchmark::State& state) {
    const auto options = preview::printer_options(80, {});
    for (auto _ : state) {
        auto r = preview::render(typical_bytes(), options);
        benchmark::DoNotOptimize(r.image.dots.data());
    }
    state.counters["rows"] = static_cast<double>(preview::render(typical_bytes(), options).image.height);
}
BENCHMARK(BM_RenderTypicalReceipt)->Unit(benchmark::kMillisecond);

void BM_PreviewTypicalReceiptPng(benchmark::State& state) {
    const auto options = preview::printer_options(80, {});
    size_t size = 0;
    for (auto _ : state) {
        auto p = preview::picture(typical_bytes(), options);
        size = p->png.size();
        benchmark::DoNotOptimize(p->png.data());
    }
    state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PreviewTypicalReceiptPng)->Unit(benchmark::kMillisecond);

// Layout, drawing and PNG together: the work of one preview request after decoding.
void BM_PreviewRequestWork(benchmark::State& state) {
    const auto payload = typical_receipt();
    const auto options = preview::printer_options(80, {});
    for (auto _ : state) {
        auto p = preview::picture(printer::build_copy(payload, 80, 0), options);
        benchmark::DoNotOptimize(p->png.data());
    }
}
BENCHMARK(BM_PreviewRequestWork)->Unit(benchmark::kMillisecond);

}  // namespace
