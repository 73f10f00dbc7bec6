// The quick JSON reader against the parser it stands in for, on any bytes. Whenever it
// reads a text rather than giving up, nlohmann's parser (strict = false, as the decoder
// calls it) must accept the text and give the same events for it: the same calls in the
// same order, the same strings, integers of the same kind and value, doubles to the bit
// with the same number text.
#include "json_events/json_events.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using json = nlohmann::json;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "fuzz_json_events: %s\n", what.c_str());
    std::abort();
}

// Every event as one entry; a handler that never stops the reading.
struct Recorder {
    std::vector<std::string> events;
    bool failed = false;

    bool add(std::string event) {
        events.push_back(std::move(event));
        return true;
    }
    bool null() { return add("null"); }
    bool boolean(bool v) { return add(v ? "true" : "false"); }
    bool number_integer(json::number_integer_t v) { return add("int " + std::to_string(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return add("unsigned " + std::to_string(v)); }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return add("float " + std::to_string(bits) + " " + text);
    }
    bool string(json::string_t& v) { return add("string " + v); }
    bool binary(json::binary_t&) { return add("binary"); }
    bool start_object(std::size_t n) { return add("{ " + std::to_string(n)); }
    bool end_object() { return add("}"); }
    bool start_array(std::size_t n) { return add("[ " + std::to_string(n)); }
    bool end_array() { return add("]"); }
    bool key(json::string_t& name) { return add("key " + name); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) {
        failed = true;
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Recorder quick;
    if (!korvel::json_events::read_json_events(text, quick)) return 0;  // given up: the library reads it
    Recorder library;
    json::sax_parse(text.begin(), text.end(), &library, json::input_format_t::json, false);
    if (library.failed) fault("the quick reader took a text that the library refuses");
    if (quick.events != library.events) {
        size_t i = 0;
        while (i < quick.events.size() && i < library.events.size() && quick.events[i] == library.events[i]) ++i;
        fault("the events differ at " + std::to_string(i) + ": quick \"" +
              (i < quick.events.size() ? quick.events[i] : "(none)") + "\", library \"" +
              (i < library.events.size() ? library.events[i] : "(none)") + "\"");
    }
    return 0;
}
