// Routing, the cross-origin layer and the endpoints.
#include "http_server/cors.hpp"
#include "http_server/host_check.hpp"
#include "http_server/qr_png.hpp"
#include "http_server/request_decode.hpp"
#include "http_server/server.hpp"
#include "printer/escpos.hpp"
#include "printer/layout.hpp"
#include "printer/transport.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

namespace korvel::http_server {
namespace {

using log::Target;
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

std::string json_text(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string print_response(bool success, std::string_view message) {
    return std::string("{\"success\":") + (success ? "true" : "false") + ",\"message\":" + json_text(message) + "}";
}

struct RouteEntry {
    std::string_view path;
    http::verb method;
    Route route;
    bool json_body;
};

constexpr RouteEntry k_routes[] = {
    {"/print/receipt", http::verb::post, Route::print_receipt, true},
    {"/print/status", http::verb::get, Route::print_status, false},
    {"/print/qr", http::verb::get, Route::print_qr, false},
    {"/pair", http::verb::post, Route::pair, true},
    {"/print/cash-drawer", http::verb::post, Route::cash_drawer, false},
};

// Records whether the configured printer took the bytes; a job for a printer that has
// been replaced meanwhile says nothing about the new one.
void note_delivery(const SharedState& state, const std::string& address, bool delivered) {
    auto name = printer::effective_address(address);
    state->with([&](AppState& s) {
        if (s.printer_config.printer_address != address) return;
        s.printer_connected = delivered;
        s.printer_name = std::move(name);
    });
}

PrinterSend printer_send(const ServerContext& ctx) {
    return ctx.send_to_printer ? ctx.send_to_printer : &printer::send_to_printer;
}

Task<Response> print_receipt(ServerContext ctx, const RequestHeader& request, printer::PrintReceiptPayload payload) {
    // Request texts are logged with control characters blanked, so a name cannot forge log lines.
    log::info(Target::routes, "Print receipt: {} ({})", printer::mend_control_characters(payload.invoice_number),
              printer::mend_control_characters(payload.invoice_type));
    auto [width, address] = ctx.state->with([](const AppState& s) {
        return std::pair{s.printer_config.paper_width, s.printer_config.printer_address};
    });
    const int copies = printer::copy_count(payload);
    if (!address) co_return json_response(request, http::status::service_unavailable,
                                          print_response(false, "No printer configured"));
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < copies; ++i) {
        auto bytes = printer::build_copy(payload, width, i);
        auto sent = co_await printer_send(ctx)(*address, std::move(bytes));
        note_delivery(ctx.state, *address, sent.has_value());
        if (!sent) {
            auto text = "Print failed on copy " + std::to_string(i + 1) + ": " + sent.error();
            log::error(Target::routes, "{}", text);
            co_return json_response(request, http::status::internal_server_error, print_response(false, text));
        }
        if (i + 1 < copies) {
            asio::steady_timer pause(executor, ctx.copy_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    co_return json_response(
        request, http::status::ok,
        print_response(true, "Receipt " + payload.invoice_number + " printed (" + std::to_string(copies) + " copies)"));
}

Response print_status(const ServerContext& ctx, const RequestHeader& request) {
    auto [connected, name] = ctx.state->with([](const AppState& s) { return std::pair{s.printer_connected, s.printer_name}; });
    std::string body = std::string("{\"status\":\"") + (connected ? "connected" : "disconnected") +
                       "\",\"printerName\":" + (name ? json_text(*name) : "null") + "}";
    return json_response(request, http::status::ok, std::move(body));
}

Task<Response> cash_drawer(ServerContext ctx, const RequestHeader& request) {
    auto address = ctx.state->with([](const AppState& s) { return s.printer_config.printer_address; });
    if (!address) co_return json_response(request, http::status::service_unavailable,
                                          print_response(false, "No printer configured"));
    auto sent = co_await printer_send(ctx)(*address, std::string(printer::k_drawer_kick));
    note_delivery(ctx.state, *address, sent.has_value());
    if (!sent) {
        co_return json_response(request, http::status::internal_server_error,
                                print_response(false, "Cash drawer failed: " + sent.error()));
    }
    co_return json_response(request, http::status::ok, print_response(true, "Cash drawer opened"));
}

Task<Response> pair(ServerContext ctx, const RequestHeader& request, PairRequest pairing) {
    ctx.state->with([&](AppState& s) {
        s.auth_token = pairing.token;
        s.shop_id = pairing.shop_id;
    });
    if (ctx.db) {
        // The outcome is not the caller's concern: the pairing holds in memory either way.
        auto save = [db = ctx.db, token = std::move(pairing.token), shop_id = std::move(pairing.shop_id)] {
            (void)db::save_pairing(db, token, shop_id);
        };
        (void)co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
    }
    log::info(Target::routes, "Device paired");
    co_return json_response(request, http::status::ok, "{\"success\":true}");
}

Response print_qr(const ServerContext& ctx, const RequestHeader& request) {
    auto text = ctx.state->with([](const AppState& s) { return pairing_qr_text(s.local_ip); });
    Response response{http::status::ok, request.version()};
    decorate(response, request);
    response.set(http::field::content_type, "image/png");
    if (auto png = render_qr_png(text)) {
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

}  // namespace

Screening screen_request(const RequestHeader& header) {
    Screening screening;
    if (auto host = header.find(http::field::host); host != header.end() && !is_allowed_host(host->value())) {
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
    if (auto origin = header[http::field::origin]; header.find(http::field::origin) != header.end() &&
                                                   !is_allowed_origin(origin)) {
        screening.answer = empty_response(header, http::status::forbidden);
        return screening;
    }
    if (header.method() == http::verb::options) {
        auto response = empty_response(header, http::status::ok);
        response.set(http::field::access_control_allow_methods, k_allow_methods);
        response.set(http::field::access_control_allow_headers, k_allow_headers);
        // Chrome asks before a public (https) page may reach the till's private address.
        if (is_allowed_origin(header[http::field::origin]) &&
            boost::beast::iequals(header[k_request_private_network], "true")) {
            response.set(k_allow_private_network, "true");
        }
        screening.answer = std::move(response);
        return screening;
    }
    auto path = target_path(header);
    const RouteEntry* entry = nullptr;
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
    screening.route = entry->route;
    screening.json_body = entry->json_body;
    if (entry->json_body) {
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
    auto screening = screen_request(request);
    if (screening.answer) co_return std::move(*screening.answer);
    if (screening.json_body && request.body().size() > k_body_limit) {
        co_return refusal(request, http::status::payload_too_large,
                          "Failed to buffer the request body: length limit exceeded");
    }
    switch (screening.route) {
        case Route::print_receipt: {
            auto payload = decode_print_receipt(request.body());
            // The record holds what the job needs; a slow printer need not keep the body too.
            std::string().swap(request.body());
            if (!payload) co_return body_refusal(request, payload.error());
            co_return co_await print_receipt(std::move(ctx), request, std::move(*payload));
        }
        case Route::pair: {
            auto pairing = decode_pair_request(request.body());
            std::string().swap(request.body());
            if (!pairing) co_return body_refusal(request, pairing.error());
            co_return co_await pair(std::move(ctx), request, std::move(*pairing));
        }
        case Route::print_status: co_return print_status(ctx, request);
        case Route::print_qr: co_return print_qr(ctx, request);
        case Route::cash_drawer: co_return co_await cash_drawer(std::move(ctx), request);
        case Route::none: break;
    }
    co_return empty_response(request, http::status::not_found);
}

}  // namespace korvel::http_server
