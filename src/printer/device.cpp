/*
 * Delivers print jobs to devices whose calls block, keeping the event loop free, and turns
 * connection settings, device identity strings and status bytes into the values and messages used
 * around that. A delivery starts in a coroutine, which passes its bytes to a service attached to
 * the loop's execution context; the service runs the job on a new thread and dispatches the result
 * to the caller's executor. The service and its threads share one list of calls under one mutex,
 * and whoever empties a call's work guard under that lock owns its handler. The remaining
 * functions are small conversions that keep no state.
 */
#include "printer/device.hpp"

#include "printer/log_target.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace korvel::printer {

namespace {

// Matching is exact and case-sensitive. The first entry doubles as the fallback of name_of, so
// network has to stay first to agree with the fallback in printer_target.
constexpr std::pair<ConnectionType, std::string_view> k_type_names[] = {
    {ConnectionType::network, "network"},
    {ConnectionType::usb, "usb"},
    {ConnectionType::serial, "serial"},
    {ConnectionType::windows, "windows"},
};

constexpr std::pair<Flow, std::string_view> k_flow_names[] = {
    {Flow::none, "none"},
    {Flow::rts_cts, "rts-cts"},
    {Flow::xon_xoff, "xon-xoff"},
};

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The emptiness test comes before front() and back() in each loop, so text made only of spaces
// ends as an empty string.
std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// "EPSON" reads as "Epson"; names that are not all capitals, and short ones ("HP"), stay.
std::string maker_as_written(std::string_view maker) {
    std::string out(maker);
    // At least four letters are needed besides the absence of lower case; digits and punctuation
    // count neither way.
    const bool all_capitals =
        std::none_of(out.begin(), out.end(), [](unsigned char c) { return std::islower(c); }) &&
        std::count_if(out.begin(), out.end(), [](unsigned char c) { return std::isalpha(c); }) > 3;
    if (!all_capitals) return out;
    bool word_start = true;
    for (auto& c : out) {
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
        // Any character that is not a letter or digit starts a new word, while a digit continues
        // one: "ABCD-EFG 2XY" becomes "Abcd-Efg 2xy".
        word_start = !std::isalnum(u);
    }
    return out;
}

// The words of an enumeration: the first entry is the default name.
template <class T, size_t N>
std::optional<T> value_named(const std::pair<T, std::string_view> (&names)[N], std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// The reverse lookup cannot fail: a value absent from the table gets the first entry's name,
// whereas value_named reports unknown text as nothing.
template <class T, size_t N>
std::string_view name_of(const std::pair<T, std::string_view> (&names)[N], T value) {
    for (const auto& [known, name] : names) {
        if (known == value) return name;
    }
    return names[0].second;
}

}  // namespace

std::optional<ConnectionType> parse_connection_type(std::string_view text) { return value_named(k_type_names, text); }

std::string_view connection_type_name(ConnectionType type) { return name_of(k_type_names, type); }

std::optional<Flow> parse_flow(std::string_view text) { return value_named(k_flow_names, text); }

std::string_view flow_name(Flow flow) { return name_of(k_flow_names, flow); }

bool is_baud_rate(uint32_t baud) {
    return std::find(std::begin(k_baud_rates), std::end(k_baud_rates), baud) != std::end(k_baud_rates);
}

// An unknown connection type falls back to network instead of being refused. The serial settings
// are kept for a serial target only, so other targets carry the default ones whatever the caller
// passed.
PrinterTarget printer_target(std::string_view connection_type, std::string address, SerialLine serial) {
    PrinterTarget target;
    target.type = parse_connection_type(connection_type).value_or(ConnectionType::network);
    target.address = std::move(address);
    if (target.type == ConnectionType::serial) target.serial = serial;
    return target;
}

std::string target_name(const PrinterTarget& target) {
    if (target.type == ConnectionType::network) return effective_address(target.address);
    return target.address;
}

bool reads_status(ConnectionType type) { return type != ConnectionType::windows; }

Delivery device_connect_failure(const std::string& address, std::string_view cause) {
    Delivery d;
    d.outcome = Delivery::Outcome::connect_failed;
    d.error = "Cannot connect to printer at " + address + ": " + std::string(cause);
    return d;
}

Delivery device_write_failure(std::string_view cause, bool timed_out) {
    Delivery d;
    d.outcome = Delivery::Outcome::write_failed;
    d.error = "Failed to write to printer: " + std::string(cause);
    d.timed_out = timed_out;
    return d;
}

// Whole seconds are written as such and anything else in milliseconds: 5000 gives "5 s", 1500
// gives "1500 ms".
std::string no_progress_text(std::chrono::milliseconds limit) {
    auto amount =
        limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
    return "timed out (no byte accepted for " + amount + ")";
}

// Answers are told apart by order alone: the first status byte is the printer's, the second the
// offline cause, the third the paper. Other bytes are skipped without using up a slot. The
// position is kept between calls, so answers may arrive split over several reads, and complete()
// is tested before each byte to keep the index within the three slots.
void StatusAnswers::take(std::string_view bytes) {
    std::optional<uint8_t>* slots[] = {&status.printer, &status.offline_cause, &status.paper};
    for (unsigned char b : bytes) {
        if (complete()) return;
        if (is_status_byte(b)) *slots[filled++] = b;
    }
}

// An empty result means the job may go on, which includes a printer that did not answer; a
// returned Delivery is the final refusal. Once there is an answer, the status is also stored in
// the caller's delivery, whichever way the judgement goes.
std::optional<Delivery> judge_status(const std::string& address, const PrinterStatus& status, Delivery& delivery) {
    if (!status.answered()) return std::nullopt;
    delivery.status = status;
    if (auto refusal = status_refusal(status)) {
        log::info(k_log, "Printer at {} refused the job: {}", address, *refusal);
        Delivery refused;
        refused.outcome = Delivery::Outcome::refused;
        refused.error = std::move(*refusal);
        refused.status = status;
        return refused;
    }
    if (status.paper_near_end()) log::info(k_log, "Printer at {}: {}", address, k_paper_low_note);
    return std::nullopt;
}

namespace {

// The device deliveries of one event loop, each on a thread of its own. The loop's context
// shuts this down before it destroys the work queued on it (a service shuts down before
// the ones created earlier): a delivery still running is waited for up to
// k_shutdown_wait, and one that outlasts it (a device stalled at quit) is left to end
// alone, its caller taken back, so that it never reaches the loop once the loop is gone.
class DeviceJobs : public asio::execution_context::service {
public:
    using Handler = std::move_only_function<void(Delivery)>;
    static constexpr std::chrono::seconds k_shutdown_wait{2};
    // The key under which use_service finds the single DeviceJobs of a context.
    static inline asio::execution_context::id id;

    explicit DeviceJobs(asio::execution_context& context) : service(context) {}

    // Each start also collects the threads of calls that have ended since, so finished threads do
    // not pile up while the loop lives.
    void start(std::function<Delivery()> job, Handler handler, asio::any_io_executor executor) {
        auto call = std::make_shared<Call>();
        call->handler = std::move(handler);
        // The guard counts as outstanding work, so the loop does not run out of work and return
        // while the device is still busy.
        call->work.emplace(asio::make_work_guard(executor));
        std::list<std::thread> ended;
        {
            std::lock_guard lock(m_state->mutex);
            reap(ended);
            m_state->calls.push_back(call);
            // The thread is created and stored with the lock held. A job that finishes at once
            // must wait for that lock before setting `ended`, so reap never meets an ended call
            // whose thread is not yet stored. The lambda holds the state and the call by shared
            // pointer, since it may outlive the service.
            call->thread = std::thread([state = m_state, call, job = std::move(job)] {
                Delivery delivery;
                try {
                    delivery = job();
                } catch (const std::exception& e) {
                    // An exception leaving a std::thread would terminate the process, so it is
                    // reported as a failed write.
                    delivery = device_write_failure(std::string("Task failed: ") + e.what());
                }
                std::lock_guard lock(state->mutex);
                // An empty guard means shutdown has taken the handler back, and the delivery is
                // dropped. Dispatching under the lock keeps shutdown from passing this point
                // halfway, so the loop still exists when the result is queued.
                if (call->work) {
                    // The executor is copied out first because the guard itself is moved into the
                    // dispatched function.
                    auto executor = call->work->get_executor();
                    asio::dispatch(executor, [handler = std::move(call->handler), work = std::move(*call->work),
                                              delivery = std::move(delivery)]() mutable {
                        std::move(handler)(std::move(delivery));
                    });
                    call->work.reset();
                }
                call->ended = true;
                state->changed.notify_all();
            });
        }
        for (auto& thread : ended) thread.join();
    }

private:
    struct Call {
        Handler handler;
        std::optional<asio::executor_work_guard<asio::any_io_executor>> work;  // empty once handed back
        std::thread thread;
        bool ended = false;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::list<std::shared_ptr<Call>> calls;
    };

    // Takes the threads of ended calls, to be joined outside the lock.
    void reap(std::list<std::thread>& ended) {
        auto& calls = m_state->calls;
        for (auto it = calls.begin(); it != calls.end();) {
            if (!(*it)->ended) {
                ++it;
                continue;
            }
            ended.push_back(std::move((*it)->thread));
            it = calls.erase(it);
        }
    }

    // The wait ends early once every call has ended. Handlers of the calls left over are moved
    // into a local list and destroyed after the lock is released, because destroying one can run
    // the destructors of a suspended coroutine. Detached threads later find their guard empty and
    // touch only the shared state.
    void shutdown() override {
        std::list<std::thread> ended;
        std::list<std::pair<Handler, asio::executor_work_guard<asio::any_io_executor>>> taken_back;
        {
            std::unique_lock lock(m_state->mutex);
            m_state->changed.wait_for(lock, k_shutdown_wait, [this] {
                return std::all_of(m_state->calls.begin(), m_state->calls.end(),
                                   [](const auto& call) { return call->ended; });
            });
            reap(ended);
            for (auto& call : m_state->calls) {
                if (call->work) taken_back.emplace_back(std::move(call->handler), std::move(*call->work));
                call->work.reset();
                call->thread.detach();
            }
            m_state->calls.clear();
        }
        for (auto& thread : ended) thread.join();
    }

    // Shared with every job thread, so a detached one still has a valid mutex and list after the
    // service is destroyed.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace

Task<Delivery> deliver_to_device(PrinterTarget target, std::string bytes, bool ask_status, Timeouts timeouts) {
    // The device's calls block (an open, a write that waits for the printer, a drain), so
    // they run on a thread of their own; the answer comes back on the caller's executor.
    // The initiation sees plain pointers into this frame, which outlives it.
    const PrinterTarget* target_ptr = &target;
    std::string* bytes_ptr = &bytes;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Delivery)>(
        [target_ptr, bytes_ptr, ask_status, timeouts](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            auto& jobs = asio::use_service<DeviceJobs>(asio::query(executor, asio::execution::context));
            // The job owns a copy of the target and the moved bytes, so it stays valid even if
            // shutdown destroys the waiting coroutine's frame while the device call is running.
            auto job = [target = *target_ptr, bytes = std::move(*bytes_ptr), ask_status, timeouts] {
                return deliver_to_device_now(target, bytes, ask_status, timeouts);
            };
            jobs.start(std::move(job), std::move(handler), executor);
        },
        asio::use_awaitable);
}

// Reads "KEY:value" fields separated by semicolons: "MFG:Acme;MDL:R80;" gives maker "Acme" and
// model "R80". Keys match in any letter case, and the first non-empty value wins, so an empty MFG
// still lets a later MANUFACTURER fill in.
DeviceId parse_device_id(std::string_view id) {
    DeviceId out;
    while (!id.empty()) {
        auto end = id.find(';');
        auto field = id.substr(0, end);
        // The rest is advanced before the colon check, so that skipping a field without a colon
        // cannot loop forever. Only the first colon splits a field, and later ones stay in the
        // value.
        id = end == std::string_view::npos ? std::string_view() : id.substr(end + 1);
        auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = upper(trimmed(field.substr(0, colon)));
        auto value = trimmed(field.substr(colon + 1));
        if ((key == "MFG" || key == "MANUFACTURER") && out.maker.empty()) out.maker = value;
        if ((key == "MDL" || key == "MODEL") && out.model.empty()) out.model = value;
    }
    return out;
}

std::string printer_label(const FoundPrinter& printer) {
    switch (printer.type) {
        case ConnectionType::usb: {
            auto maker = maker_as_written(printer.maker);
            // Many models repeat the maker's name.
            std::string model = printer.model;
            // The space after the maker keeps a model such as "Acmeline 2" whole for maker "Acme".
            // Changing case leaves the length alone, so maker "ACME" with model "ACME R80" is cut
            // after five characters and reads "Acme R80 on USB".
            if (!maker.empty() && upper(model).starts_with(upper(maker) + " ")) model = model.substr(maker.size() + 1);
            std::string name = maker.empty() ? model : model.empty() ? maker : maker + " " + model;
            if (name.empty()) return "USB printer " + printer.address;
            return name + " on USB";
        }
        case ConnectionType::serial: return "Serial port " + printer.address;
        case ConnectionType::windows: return printer.address + " (Windows printer)";
        case ConnectionType::network: break;
    }
    return printer.address;
}

}  // namespace korvel::printer
