// Strict decoding of the JSON request bodies of the print server into their records.
// Refusals come in two kinds: `syntax` for a body that is not well-formed JSON (bad
// token, early end, a number too large for a double), `data` for well-formed JSON of
// the wrong shape (missing required key, wrong type, null for a required key, a value
// out of range, a known key given twice). Unknown keys are ignored, optional keys may
// be null, and decoding stops at the end of the first JSON value. The message is the
// reader's own text; below the top-level object it starts with the field's path
// ("lines[1].discount: "). Pure functions, safe on any thread.
#pragma once

#include "printer/receipt.hpp"

#include "runtime/expected.hpp"
#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::http_server {

// Bounds on what a body may decode to, far above any real receipt or token, so that a
// body of tiny elements cannot take many times its own size in memory. Beyond them the
// body is a data refusal.
inline constexpr size_t k_max_array_elements = 50000;
inline constexpr size_t k_max_text_bytes = 65536;

enum class DecodeErrorKind { syntax, data };

struct DecodeError {
    DecodeErrorKind kind;
    std::string message;

    bool operator==(const DecodeError&) const = default;
};

struct PairRequest {
    std::string token;
    std::string shop_id;

    bool operator==(const PairRequest&) const = default;
};

Expected<printer::PrintReceiptPayload, DecodeError> decode_print_receipt(std::string_view body);
Expected<PairRequest, DecodeError> decode_pair_request(std::string_view body);

// The same decoding with the JSON library's parser alone. The functions above read the
// common case with a quicker reader of their own and hand the rest to that parser; these
// are what they must match, for the tests and the fuzzer.
namespace library_reading {
Expected<printer::PrintReceiptPayload, DecodeError> decode_print_receipt(std::string_view body);
Expected<PairRequest, DecodeError> decode_pair_request(std::string_view body);
}  // namespace library_reading

}  // namespace korvel::http_server
