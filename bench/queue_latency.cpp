// What the per-printer queue costs and what it does to throughput, in one process on
// loopback with in-process printer sinks (bench/sink.hpp): the same receipts sent the
// old way (each request opens its own connection at once: printer::send_to_printer)
// and through PrintQueues (one job at a time per printer).
//   queue_latency [--count N] [--clients N] [--per-client N] [--lines N]
// Prints, for each way:
//   - one receipt at a time: call -> last byte at the printer, and call -> completion;
//   - N concurrent clients to one printer and spread over 8 printers: receipts/s and
//     call -> completion p50/p99.
#include "sink.hpp"

#include "printer/layout.hpp"
#include "printer/print_queue.hpp"
#include "printer/transport.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace korvel;
using bench::Clock;
using namespace std::chrono_literals;

// Ends the whole run with status 1. std::exit does not unwind the stack, so the locals of the
// callers, such as the Runtime and the sinks, are not destroyed on this path.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "queue_latency: %s\n", what.c_str());
    std::exit(1);
}

// Each line nets 1200, so the default ten lines give the fixed total of 12000.
printer::PrintReceiptPayload receipt(int lines) {
    printer::PrintReceiptPayload p;
    p.invoice_number = "INV-1001";
    p.shop_name = "Corner Shop";
    p.staff_name = "Ana";
    p.created_at = "2026-12-15T10:00:00Z";
    p.customer_name = "Bo";
    p.invoice_type = "sale";
    p.thermal_style = "detailed";
    for (int i = 0; i < lines; ++i) {
        printer::ReceiptLine line;
        line.name = "Item " + std::to_string(i);
        line.unique_key = "SN-" + std::to_string(1000 + i);
        line.sell_price = 1250;
        line.discount = i % 3 == 0 ? 50 : 0;
        line.net_price = 1200;
        p.lines.push_back(line);
    }
    p.total_net = 12000;
    return p;
}

enum class Way { direct, queued };

// Both ways share one payload. It is const, so concurrent coroutines read it without a lock; the
// direct way never touches queues.
struct Sender {
    Way way;
    std::shared_ptr<printer::PrintQueues> queues;
    std::shared_ptr<const printer::PrintReceiptPayload> payload;

    // One single-copy receipt, laid out and sent as the route does it.
    Task<bool> send(std::string address) const {
        // The direct way lays the receipt out here, before the connection is asked for, so layout
        // time counts in its latency.
        if (way == Way::direct) {
            auto bytes = printer::build_copy(*payload, 80, 0);
            auto sending = printer::send_to_printer(std::move(address), std::move(bytes));
            auto sent = co_await std::move(sending);
            co_return sent.has_value();
        }
        printer::PrintJob job;
        // The job gets a function, not finished bytes: layout runs when that function is called
        // with a copy index. The lambda holds its own shared_ptr, so the payload outlives this
        // Sender if the job does.
        job.bytes = [payload = payload](int index) { return printer::build_copy(*payload, 80, index); };
        auto running = queues->run(std::move(address), std::move(job));
        auto outcome = co_await std::move(running);
        // Any end other than done counts as a failed receipt.
        co_return outcome.end == printer::JobOutcome::End::done;
    }
};

// Takes its own copy to sort, so the caller's order stays. The index is p percent of the size,
// rounded down and capped at the last element: for 10 values p50 reads index 5 and p99 reads index
// 9 (from 9.9). No values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The two ways take turns, receipt by receipt, so that both meet the same load.
void one_at_a_time(Runtime& runtime, const Sender& direct, const Sender& queued, int count, int warmup) {
    // This sink keeps its queue of finished jobs, because next() below needs the arrival time of
    // each one.
    bench::Sink sink;
    const auto address = "127.0.0.1:" + std::to_string(sink.port());
    std::vector<double> to_printer[2], to_completion[2];
    // Even turns are direct, odd ones queued. With the defaults that is 2 * (200 + 2000) = 4400
    // turns.
    for (int i = 0; i < 2 * (warmup + count); ++i) {
        const Sender& sender = i % 2 ? queued : direct;
        auto started = Clock::now();
        if (!runtime.block_on(sender.send(address))) die("a receipt failed");
        // Taken before waiting on the sink, so that wait does not count towards completion.
        auto completed = Clock::now();
        // The sink hands over a job only once its connection has ended, which can be after the
        // sender completed. Taking it on every turn, warm-up included, keeps jobs and turns in
        // step.
        auto job = sink.next(5s);
        if (!job) die("no job at the printer");
        if (i < 2 * warmup) continue;
        to_printer[i % 2].push_back(micros(job->last_byte - started));
        to_completion[i % 2].push_back(micros(completed - started));
    }
    for (int way = 0; way < 2; ++way) {
        std::printf(
            "%-8s one at a time, %d receipts (us): p50 %4.0f  p90 %4.0f  p99 %5.0f  p99.9 %5.0f"
            "  (to completion: p50 %.0f, p99 %.0f)\n",
            way ? "queued" : "direct", count, percentile(to_printer[way], 50), percentile(to_printer[way], 90),
            percentile(to_printer[way], 99), percentile(to_printer[way], 99.9), percentile(to_completion[way], 50),
            percentile(to_completion[way], 99));
    }
}

struct Tally {
    std::mutex mutex;
    std::vector<double> latencies;  // guarded by mutex
    std::atomic<int> failed{0};
};

// The sender, tally and latch are references, so they must outlive the coroutine; concurrent()
// ensures this by waiting on the latch. Each client starts a receipt only when its last one has
// completed, so at most one per client is under way.
Task<void> client(const Sender& sender, std::string address, int count, Tally& tally, std::latch& done) {
    std::vector<double> mine;
    for (int r = 0; r < count; ++r) {
        auto t0 = Clock::now();
        auto sending = sender.send(address);
        if (!co_await std::move(sending)) ++tally.failed;
        // Failed receipts are timed too.
        mine.push_back(micros(Clock::now() - t0));
    }
    {
        // Merged once at the end, so clients do not contend for the lock while measuring. The
        // scope releases it before the count-down, after which the waiter may destroy the tally.
        std::lock_guard lock(tally.mutex);
        tally.latencies.insert(tally.latencies.end(), mine.begin(), mine.end());
    }
    done.count_down();
}

void concurrent(Runtime& runtime, const Sender& sender, int clients, int per_client, int printers) {
    std::vector<std::unique_ptr<bench::Sink>> sinks;
    std::vector<std::string> addresses;
    for (int i = 0; i < printers; ++i) {
        sinks.push_back(std::make_unique<bench::Sink>());
        // Nobody calls next() here, so finished jobs would only pile up.
        sinks.back()->keep_no_queue();
        addresses.push_back("127.0.0.1:" + std::to_string(sinks.back()->port()));
    }
    Tally tally;
    std::latch done(clients);
    auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        // Clients are dealt out in turn: 64 over 8 printers puts 8 on each.
        asio::co_spawn(runtime.io(),
                       client(sender, addresses[static_cast<size_t>(c % printers)], per_client, tally, done),
                       asio::detached);
    }
    done.wait();
    // Read without the lock: the latch has opened, so every client has finished writing.
    auto& latencies = tally.latencies;
    auto& failed = tally.failed;
    // The clock stops before the wait for the sinks below, which would otherwise lower the rate.
    auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    size_t total = 0;
    for (auto& sink : sinks) {
        // A sink may still be reading when the senders are done, so each gets up to 5 s to reach
        // its share, 64 * 200 / 8 = 1600 by default.
        for (auto deadline = Clock::now() + 5s;
             sink->jobs_done() < static_cast<size_t>(clients * per_client / printers) && Clock::now() < deadline;)
            std::this_thread::sleep_for(1ms);
        total += sink->jobs_done();
    }
    std::printf(
        "  %d clients, %d printer%s: %7.0f receipts/s, p50 %7.2f ms, p99 %7.2f ms, %d failed, %zu of %d at the "
        "printers\n",
        clients, printers, printers > 1 ? "s" : " ", static_cast<double>(clients * per_client) / seconds,
        percentile(latencies, 50) / 1000, percentile(latencies, 99) / 1000, failed.load(), total, clients * per_client);
}

}  // namespace

int main(int argc, char** argv) {
    int count = 2000, warmup = 200, clients = 64, per_client = 200, lines = 10;
    // Arguments are read as name and value pairs; a last name without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (name == "--count") count = value;
        else if (name == "--clients") clients = value;
        else if (name == "--per-client") per_client = value;
        else if (name == "--lines") lines = value;
        else die("unknown argument " + name);
    }
    Runtime runtime(1, 1);  // one loop, as the program runs
    auto payload = std::make_shared<const printer::PrintReceiptPayload>(receipt(lines));
    std::printf("receipt: %zu bytes of ESC/POS\n", printer::build_copy(*payload, 80, 0).size());
    auto queues = std::make_shared<printer::PrintQueues>();
    Sender direct{Way::direct, queues, payload};
    Sender queued{Way::queued, queues, payload};
    one_at_a_time(runtime, direct, queued, count, warmup);
    // Each way finishes both its runs before the other starts, so they do not compete for the
    // loop.
    for (const Sender* sender : {&direct, &queued}) {
        std::printf("%s\n", sender->way == Way::direct
                                ? "direct (a connection per request at once, as before the queue)"
                                : "queued (one job at a time per printer)");
        concurrent(runtime, *sender, clients, per_client, 1);
        concurrent(runtime, *sender, clients, per_client, 8);
    }
    return 0;
}
