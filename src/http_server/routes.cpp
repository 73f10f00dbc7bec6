// Routing, the cross-origin layer and the endpoints.
#include "commands/commands.hpp"
#include "commands/job_log.hpp"
#include "commands/printer_watch.hpp"
#include "http_server/cors.hpp"
#include "http_server/host_check.hpp"
#include "http_server/lan_access.hpp"
#include "http_server/qr_png.hpp"
#include "http_server/request_decode.hpp"
#include "http_server/router.hpp"
#include "preview/render.hpp"
#include "printer/escpos.hpp"
#include "printer/layout.hpp"
#include "printer/print_queue.hpp"
#include "printer/transport.hpp"
#include "http_server/log_target.hpp"
#include "runtime/text.hpp"

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

namespace korvel::http_server {
namespace {

using namespace std::chrono_literals;

std::string_view target_path(const RequestHeader& header) {
    std::string_view target = header.target();
    return target.substr(0, target.find('?'));
}

// Adds the headers that every response carries.
void decorate(Response& response, const RequestHeader& request) {
    response.set(http::field::vary, k_vary);
    if (auto origin = request[http::field::origin]; !origin.empty() && is_allowed_origin(origin)) {
        response.set(http::field::access_control_allow_origin, origin);
    }
}

Response empty_response(const RequestHeader& request, http::status status) {
    Response response{status, request.version()};
    decorate(response, request);
    response.prepare_payload();
    return response;
}

Response json_response(const RequestHeader& request, http::status status, std::string body) {
    Response response{status, request.version()};
    decorate(response, request);
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// Replies keep their keys in the order written; text that is not UTF-8 is mended, not refused.
using Json = nlohmann::ordered_json;

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON string as json_text() writes it. Printable ASCII other than the quote and the
// backslash stands as it is; anything else goes through the library's escaping.
std::string json_string(std::string_view text) {
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
    if (!plain) return json_text(Json(text));
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

// The two common replies are written out directly: building a JSON document for them cost
// more than the rest of a status answer.
std::string print_response(bool success, std::string_view message) {
    return (success ? R"({"success":true,"message":)" : R"({"success":false,"message":)") + json_string(message) + "}";
}

struct PrinterSettingsCopy {
    std::optional<std::string> address;
    std::optional<printer::PrinterTarget> target;  // present with the address
    uint32_t width;
    bool status_query;
    printer::TextEncoding encoding;
    std::shared_ptr<const printer::ReceiptSettings> receipt;
};

PrinterSettingsCopy copy_printer(const ServerContext& ctx) {
    return ctx.state->with([](const AppState& s) {
        return PrinterSettingsCopy{
            s.printer_config.printer_address,
            printer_target(s),
            s.printer_config.paper_width,
            s.printer_settings.status_query,
            printer::text_encoding(s.printer_settings.encoding, s.printer_settings.code_page_number),
            s.receipt_settings};
    });
}

constexpr size_t k_lines_laid_out_on_loop = 1000;

// About what a decoded receipt takes in memory, for the printer queue's byte bound.
size_t held_bytes(const printer::PrintReceiptPayload& payload) {
    size_t bytes = sizeof payload + payload.invoice_number.size() + payload.shop_name.size() +
                   payload.staff_name.size() + payload.created_at.size() + payload.invoice_type.size();
    for (const auto& line : payload.lines) {
        bytes += sizeof line + line.name.size() + (line.unique_key ? line.unique_key->size() : 0);
    }
    if (payload.copy_labels) {
        for (const auto& label : *payload.copy_labels) bytes += sizeof label + label.size();
    }
    return bytes;
}

Response no_printer(const RequestHeader& request) {
    return json_response(request, http::status::service_unavailable, print_response(false, "No printer configured"));
}

Task<Response> print_receipt(ServerContext ctx, const RequestHeader& request, printer::PrintReceiptPayload payload) {
    // Request texts are logged with control characters blanked, so a name cannot forge log lines.
    log::info(k_routes_log, "Print receipt: {} ({})", printer::mend_control_characters(payload.invoice_number),
              printer::mend_control_characters(payload.invoice_type));
    auto printer = copy_printer(ctx);
    const int copies = printer::copy_count(payload);
    if (!printer.address || !ctx.printers) co_return no_printer(request);
    const std::string invoice_number = payload.invoice_number;

    // Each copy is laid out when its turn at the printer comes, with its own label; a long
    // receipt on the blocking pool, so that its layout does not hold up the loop that its
    // printer's worker shares with other connections. Waiting, the job holds its request only.
    printer::PrintJob job;
    job.kind = printer::JobKind::receipt;
    job.invoice_number = invoice_number;
    job.parts = copies;
    job.ask_status = printer.status_query;
    job.held_bytes = held_bytes(payload);
    if (payload.lines.size() > k_lines_laid_out_on_loop) job.layout_pool = &ctx.runtime.blocking_pool();
    job.bytes = [payload = std::move(payload), width = printer.width, encoding = printer.encoding,
                 receipt = printer.receipt](int index) {
        return printer::build_copy(payload, width, index, encoding, *receipt);
    };
    auto printing = ctx.printers->run(*printer.target, std::move(job));
    auto outcome = co_await std::move(printing);
    if (outcome.attempted) note_delivery(ctx.state, *printer.address, outcome.reached);

    using End = printer::JobOutcome::End;
    if (outcome.end == End::done) {
        auto message = "Receipt " + invoice_number + " printed (" + std::to_string(copies) + " copies)";
        if (outcome.paper_low()) message += ". " + std::string(printer::k_paper_low_note);
        co_return json_response(request, http::status::ok, print_response(true, message));
    }
    if (outcome.end == End::failed) {
        auto text = "Print failed on copy " + std::to_string(outcome.failed_part) + ": " + outcome.message;
        log::error(k_routes_log, "{}", text);
        co_return json_response(request, http::status::internal_server_error, print_response(false, text));
    }
    // Refused on the printer's status, or the queue was full: nothing was printed.
    log::error(k_routes_log, "Receipt {} not printed: {}", printer::mend_control_characters(invoice_number),
               outcome.message);
    co_return json_response(request, http::status::service_unavailable, print_response(false, outcome.message));
}

// The copy a preview draws: ?copy=N, from 1 to the receipt's copy count; the first when
// not asked for. Nothing when the value is not such a number.
std::optional<int> preview_copy(const RequestHeader& header, int copies) {
    std::string_view target = header.target();
    auto query = target.find('?');
    if (query == std::string_view::npos) return 1;
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        if (pair.starts_with("copy=")) {
            auto value = pair.substr(5);
            int copy = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), copy);
            if (ec != std::errc() || end != value.data() + value.size() || copy < 1 || copy > copies) {
                return std::nullopt;
            }
            return copy;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return 1;
}

// The receipt drawn as the printer would print it with the current settings, as a PNG:
// nothing is sent and nothing is queued. Layout, drawing and the PNG run on the blocking pool.
Task<Response> print_preview(ServerContext ctx, const RequestHeader& request, printer::PrintReceiptPayload payload) {
    auto printer = copy_printer(ctx);
    const int copies = printer::copy_count(payload);
    auto copy = preview_copy(request, copies);
    if (!copy) {
        co_return refusal(
            request, http::status::bad_request,
            "copy must be a whole number from 1 to " + std::to_string(copies) + ", the receipt's number of copies");
    }
    auto draw = [payload = std::move(payload), width = printer.width, encoding = printer.encoding,
                 receipt = printer.receipt, index = *copy - 1] {
        auto bytes = printer::build_copy(payload, width, index, encoding, *receipt);
        return preview::picture(bytes, preview::printer_options(width, encoding, receipt->columns));
    };
    auto drawing = run_blocking(ctx.runtime.blocking_pool(), std::move(draw));
    auto done = co_await std::move(drawing);
    if (done && !*done) done = fail(done->error());
    if (!done) {
        log::error(k_routes_log, "Preview failed: {}", done.error());
        co_return refusal(request, http::status::internal_server_error, "Preview failed: " + done.error());
    }
    auto& picture = **done;
    if (picture.too_tall) co_return refusal(request, http::status::payload_too_large, preview::k_too_tall);
    Response response{http::status::ok, request.version()};
    decorate(response, request);
    response.set(http::field::content_type, "image/png");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(picture.png);
    response.prepare_payload();
    co_return response;
}

// A read of the printer's state starts a probe when one is due and never waits for it.
Response print_status(const ServerContext& ctx, const RequestHeader& request) {
    commands::watch_printer(ctx);
    auto [connected, name] = ctx.state->with([](const AppState& s) {
        return std::pair{s.printer_connected, s.printer_name};
    });
    std::string body =
        connected ? R"({"status":"connected","printerName":)" : R"({"status":"disconnected","printerName":)";
    body += name ? json_string(*name) : "null";
    body += '}';
    return json_response(request, http::status::ok, std::move(body));
}

// What the program knows of the configured printer; it makes no connection to ask (a
// probe that is due, with the watch setting on, runs beside and is told next time).
Response print_printer(const ServerContext& ctx, const RequestHeader& request) {
    commands::watch_printer(ctx);
    auto printer = copy_printer(ctx);
    printer::PrinterReport report;
    if (printer.target && ctx.printers) report = ctx.printers->report(*printer.target);
    Json body = Json::object();
    body["address"] = printer.target ? Json(printer::target_name(*printer.target)) : Json(nullptr);
    body["queueLength"] = report.queue_length;
    if (report.last_job) {
        Json last = Json::object();
        last["reached"] = report.last_job->reached;
        last["at"] = text::utc_time_text(report.last_job->at);
        last["error"] = report.last_job->error.empty() ? Json(nullptr) : Json(report.last_job->error);
        body["lastJob"] = std::move(last);
    } else {
        body["lastJob"] = nullptr;
    }
    if (report.last_seen) {
        Json seen = Json::object();
        seen["at"] = text::utc_time_text(report.last_seen->at);
        seen["how"] = report.last_seen->by == printer::JobKind::probe ? "probe" : "job";
        body["lastSeen"] = std::move(seen);
    } else {
        body["lastSeen"] = nullptr;
    }
    body["statusQuery"] = printer.status_query;
    if (printer.status_query && report.last_status) {
        const auto& read = report.last_status->status;
        Json status = Json::object();
        // A printer read back at all has answered the first question; the others may not have come.
        const bool paper_known = read.paper || read.offline_cause;
        status["paper"] = read.paper_out()        ? Json("out")
                          : read.paper_near_end() ? Json("near_end")
                          : paper_known           ? Json("ok")
                                                  : Json(nullptr);
        status["cover"] = read.offline_cause ? Json(read.cover_open() ? "open" : "closed") : Json(nullptr);
        status["error"] = read.offline_cause ? Json(read.error()) : Json(nullptr);
        status["offline"] = read.offline();
        status["drawer"] = read.drawer_pin_high() ? "high" : "low";
        status["at"] = text::utc_time_text(report.last_status->at);
        body["status"] = std::move(status);
    } else {
        body["status"] = nullptr;
    }
    return json_response(request, http::status::ok, json_text(body));
}

Task<Response> cash_drawer(ServerContext ctx, const RequestHeader& request) {
    auto printer = copy_printer(ctx);
    if (!printer.address || !ctx.printers) co_return no_printer(request);
    // The drawer opens whatever the paper: its kick is sent without a status read.
    printer::PrintJob job;
    job.kind = printer::JobKind::drawer;
    job.bytes = [](int) { return std::string(printer::k_drawer_kick); };
    auto kicking = ctx.printers->run(*printer.target, std::move(job));
    auto outcome = co_await std::move(kicking);
    if (outcome.attempted) note_delivery(ctx.state, *printer.address, outcome.reached);
    using End = printer::JobOutcome::End;
    if (outcome.end == End::queue_full) {
        // The outcome is a line for the shop's log, at INFO as the web POS gets the failure itself.
        log::info(k_routes_log, "Cash drawer not opened: {}", outcome.message);
        co_return json_response(request, http::status::service_unavailable, print_response(false, outcome.message));
    }
    if (outcome.end != End::done) {
        log::info(k_routes_log, "Cash drawer failed: {}", outcome.message);
        co_return json_response(request, http::status::internal_server_error,
                                print_response(false, "Cash drawer failed: " + outcome.message));
    }
    log::info(k_routes_log, "Cash drawer opened");
    co_return json_response(request, http::status::ok, print_response(true, "Cash drawer opened"));
}

// The job log, newest first; nothing of a receipt's content or its customer.
Task<Response> print_jobs(ServerContext ctx, const RequestHeader& request) {
    auto reading = commands::print_jobs_reply(ctx);
    auto jobs = co_await std::move(reading);
    co_return json_response(request, http::status::ok, json_text(jobs));
}

// The printers of this computer, for the settings on this computer only: the list names
// its devices, which is no business of other devices on the network.
Task<Response> print_printers(ServerContext ctx, const RequestHeader& request) {
    if (!ctx.from_this_computer) {
        co_return refusal(request, http::status::forbidden, "The printer list is only given to this computer");
    }
    auto listing = commands::cmd_list_printers(ctx);
    auto list = co_await std::move(listing);
    if (!list) co_return refusal(request, http::status::internal_server_error, list.error());
    co_return json_response(request, http::status::ok, json_text(*list));
}

Task<Response> pair(ServerContext ctx, const RequestHeader& request, PairRequest pairing) {
    // The outcome is not the caller's concern: the pairing holds in memory either way.
    auto pairing_done = commands::cmd_pair(ctx, std::move(pairing.token), std::move(pairing.shop_id));
    (void)co_await std::move(pairing_done);
    log::info(k_routes_log, "Device paired");
    co_return json_response(request, http::status::ok, json_text({{"success", true}}));
}

Response print_qr(const ServerContext& ctx, const RequestHeader& request) {
    auto local_ip = ctx.state->with([](const AppState& s) { return s.local_ip; });
    auto lan = current_lan_access();
    // Only this computer can reach the server when it is off: the code says so, and
    // with a key it carries the key, which a device needs as much as the address.
    auto text = lan.mode == db::LanAccess::off   ? pairing_qr_text("127.0.0.1")
                : lan.mode == db::LanAccess::key ? pairing_qr_text(local_ip, lan.key)
                                                 : pairing_qr_text(local_ip);
    Response response{http::status::ok, request.version()};
    decorate(response, request);
    response.set(http::field::content_type, "image/png");
    if (auto png = cached_qr_png(text)) {
        response.body() = std::move(*png);
    } else {
        response.result(http::status::internal_server_error);
    }
    response.prepare_payload();
    return response;
}

Response body_refusal(const RequestHeader& request, const DecodeError& error);

// False when a Transfer-Encoding is given whose last coding is not chunked: such a body
// has no length that the server could find.
bool ends_with_chunked(const RequestHeader& header) {
    std::string_view last;
    bool present = false;
    for (const auto& field : header) {
        if (field.name() != http::field::transfer_encoding) continue;
        present = true;
        std::string_view value = field.value();
        while (!value.empty()) {
            auto comma = value.find(',');
            auto token = value.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (!token.empty()) last = token;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return !present || boost::beast::iequals(last, "chunked");
}

}  // namespace

Response refusal(const RequestHeader& header, http::status status, std::string_view text) {
    Response response{status, header.version()};
    decorate(response, header);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = text;
    response.prepare_payload();
    return response;
}

namespace {

Response body_refusal(const RequestHeader& request, const DecodeError& error) {
    // The reader quotes the bytes it stopped at, which need not be UTF-8.
    const std::string description = text::utf8_or_replacement(error.message);
    if (error.kind == DecodeErrorKind::syntax) {
        return refusal(request, http::status::bad_request, "Failed to parse the request body as JSON: " + description);
    }
    return refusal(request, http::status::unprocessable_entity,
                   "Failed to deserialize the JSON body into the target type: " + description);
}

// Endpoints that take no body ignore any that comes; those that take JSON get it decoded
// into their record, or the request is refused with the decoder's text.
template <Response (*endpoint)(const ServerContext&, const RequestHeader&)>
Task<Response> at_once(ServerContext ctx, Request& request) {
    co_return endpoint(ctx, request);
}

template <Task<Response> (*endpoint)(ServerContext, const RequestHeader&)>
Task<Response> awaited(ServerContext ctx, Request& request) {
    co_return co_await endpoint(std::move(ctx), request);
}

// Bodies beyond this size are decoded on the blocking pool, so that one large request
// does not hold up the other connections of its loop.
constexpr size_t k_decode_on_loop = 64 * 1024;

template <auto decode, auto endpoint>
Task<Response> decoded(ServerContext ctx, Request& request) {
    using Decoded = decltype(decode(request.body()));
    std::optional<Decoded> decoding;
    if (request.body().size() <= k_decode_on_loop) {
        decoding.emplace(decode(request.body()));
    } else {
        const std::string* body = &request.body();
        auto job = [body] { return decode(*body); };
        auto pooled = run_blocking(ctx.runtime.blocking_pool(), std::move(job));
        auto done = co_await std::move(pooled);
        if (!done) co_return refusal(request, http::status::internal_server_error, done.error());
        decoding.emplace(std::move(*done));
    }
    auto& record = *decoding;
    // The record holds what the job needs; a slow printer need not keep the body too.
    std::string().swap(request.body());
    if (!record) co_return body_refusal(request, record.error());
    co_return co_await endpoint(std::move(ctx), request, std::move(*record));
}

}  // namespace

enum class Body { none, json };

struct Route {
    std::string_view path;
    http::verb method;
    Body body;
    Task<Response> (*handle)(ServerContext ctx, Request& request);
};

namespace {

// A path's methods are listed in Allow in this order.
constexpr Route k_routes[] = {
    {"/print/receipt", http::verb::post, Body::json, &decoded<decode_print_receipt, print_receipt>},
    {"/print/preview", http::verb::post, Body::json, &decoded<decode_print_receipt, print_preview>},
    {"/print/status", http::verb::get, Body::none, &at_once<print_status>},
    {"/print/printer", http::verb::get, Body::none, &at_once<print_printer>},
    {"/print/printers", http::verb::get, Body::none, &awaited<print_printers>},
    {"/print/qr", http::verb::get, Body::none, &at_once<print_qr>},
    {"/pair", http::verb::post, Body::json, &decoded<decode_pair_request, pair>},
    {"/print/cash-drawer", http::verb::post, Body::none, &awaited<cash_drawer>},
    {"/print/jobs", http::verb::get, Body::none, &awaited<print_jobs>},
};

}  // namespace

namespace {

size_t field_count(const RequestHeader& header, http::field name) {
    auto [first, last] = header.equal_range(name);
    return static_cast<size_t>(std::distance(first, last));
}

// HTTP/1.1 requires one Host; a second Host or Origin would be judged by the first while
// the client, or a proxy on the way, may have acted on the other.
bool framing_is_sound(const RequestHeader& header) {
    const size_t hosts = field_count(header, http::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return false;
    return field_count(header, http::field::origin) <= 1;
}

}  // namespace

Screening screen_request(const RequestHeader& header, const ServerContext& ctx) {
    Screening screening;
    if (!framing_is_sound(header)) {
        screening.answer = empty_response(header, http::status::bad_request);
        screening.answer->set(http::field::connection, "close");
        screening.close = true;
        return screening;
    }
    if (auto host = header.find(http::field::host);
        host != header.end() && !is_allowed_host(host->value(), *ctx.state)) {
        screening.answer = empty_response(header, http::status::misdirected_request);
        return screening;
    }
    if (!ends_with_chunked(header)) {
        // Read as having no body, the rest of the stream would pass for the next request.
        screening.answer = empty_response(header, http::status::bad_request);
        screening.answer->set(http::field::connection, "close");
        screening.close = true;
        return screening;
    }
    const auto lan = ctx.this_computer ? LanRefusal{} : judge_lan_request(header[http::field::authorization]);
    if (lan.status == 403) {
        // A connection made before the till was set to answer only itself.
        screening.answer = refusal(header, http::status::forbidden, lan.text);
        screening.answer->set(http::field::connection, "close");
        screening.close = true;
        return screening;
    }
    if (auto origin = header[http::field::origin];
        header.find(http::field::origin) != header.end() && !is_allowed_origin(origin)) {
        screening.answer = empty_response(header, http::status::forbidden);
        return screening;
    }
    if (header.method() == http::verb::options) {
        auto response = empty_response(header, http::status::ok);
        response.set(http::field::access_control_allow_methods, k_allow_methods);
        // A browser sends Authorization only when it is named: "*" does not cover it.
        const bool key_mode = current_lan_access().mode == db::LanAccess::key;
        response.set(http::field::access_control_allow_headers, key_mode ? k_allow_headers_with_key : k_allow_headers);
        // Chrome asks before a public (https) page may reach the till's private address.
        if (is_allowed_origin(header[http::field::origin]) &&
            boost::beast::iequals(header[k_request_private_network], "true")) {
            response.set(k_allow_private_network, "true");
        }
        screening.answer = std::move(response);
        return screening;
    }
    // The status window shows the pairing code from the till's own LAN address; only the till
    // itself connects from there, and the code is what a tablet needs to get the key.
    const bool own_qr = ctx.own_address && header.method() == http::verb::get && target_path(header) == "/print/qr";
    if (lan.status == 401 && !own_qr) {
        screening.answer = refusal(header, http::status::unauthorized, lan.text);
        screening.answer->set(http::field::www_authenticate, "Bearer");
        return screening;
    }
    auto path = target_path(header);
    const Route* entry = nullptr;
    bool path_known = false;
    for (const auto& candidate : k_routes) {
        if (candidate.path != path) continue;
        path_known = true;
        if (candidate.method == header.method()) entry = &candidate;
    }
    if (!entry) {
        auto response = empty_response(header, path_known ? http::status::method_not_allowed : http::status::not_found);
        if (path_known) {
            for (const auto& candidate : k_routes) {
                if (candidate.path == path) response.set(http::field::allow, http::to_string(candidate.method));
            }
        }
        screening.answer = std::move(response);
        return screening;
    }
    screening.route = entry;
    screening.json_body = entry->body == Body::json;
    if (screening.json_body) {
        if (!is_json_content_type(header[http::field::content_type])) {
            screening.answer = refusal(header, http::status::unsupported_media_type,
                                       "Expected request with `Content-Type: application/json`");
            return screening;
        }
        if (auto length = header[http::field::content_length]; !length.empty()) {
            uint64_t declared = 0;
            auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
            if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > k_body_limit)) {
                screening.answer = refusal(header, http::status::payload_too_large,
                                           "Failed to buffer the request body: length limit exceeded");
            }
        }
    }
    return screening;
}

Task<Response> handle_request(Request request, ServerContext ctx) {
    auto screening = screen_request(request, ctx);
    if (screening.answer) co_return std::move(*screening.answer);
    if (screening.json_body && request.body().size() > k_body_limit) {
        co_return refusal(request, http::status::payload_too_large,
                          "Failed to buffer the request body: length limit exceeded");
    }
    co_return co_await screening.route->handle(std::move(ctx), request);
}

}  // namespace korvel::http_server
