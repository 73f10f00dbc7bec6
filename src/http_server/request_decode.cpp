#include "http_server/request_decode.hpp"
#include "json_events/json_events.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvel::http_server {
namespace {

using json = nlohmann::json;
using printer::PrintReceiptPayload;
using printer::ReceiptLine;

// The records a JSON object decodes into, each reached through a typed pointer; a new
// request record is listed here and given its SchemaOf below.
template <class... Records>
struct RecordTypes {
    using Ref = std::variant<Records*...>;
    using ListRef = std::variant<std::vector<Records>*...>;
};
using Known = RecordTypes<PrintReceiptPayload, ReceiptLine, PairRequest>;
using RecordRef = Known::Ref;          // one record
using RecordListRef = Known::ListRef;  // a std::vector of records

// A record's JSON shape: its keys in declaration order, each bound to a member whose
// type says what the key accepts and whether it is required (std::optional: not).
struct ObjectSchema;

struct ObjectInto {  // an object decoded into a record
    const ObjectSchema* schema;
    RecordRef record;
};
struct ObjectList {  // an array of objects decoded into a std::vector of records
    const ObjectSchema* schema;
    RecordListRef items;
};
struct ObjectItem {  // one element of such an array
    const ObjectSchema* schema;
    RecordListRef items;
};
struct StringItem {  // one element of an array of strings
    std::vector<std::string>* items;
};

// Where the next JSON value goes.
using Target = std::variant<std::string*, std::optional<std::string>*, double*, std::optional<uint8_t>*,
                            std::optional<std::vector<std::string>>*, ObjectInto, ObjectList, ObjectItem, StringItem>;

struct FieldSpec {
    std::string_view key;
    bool required;
    Target (*bind)(RecordRef record);
};

struct ObjectSchema {
    std::span<const FieldSpec> fields;
    RecordRef (*append)(RecordListRef items);  // appends a fresh record to the list
};

template <class Record>
struct SchemaOf;  // specialised below, one per record: static constexpr ObjectSchema value

template <class T>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
    using Class = C;
    using Member = M;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_record_list = false;
template <class T>
inline constexpr bool is_record_list<std::vector<T>> = std::is_class_v<T> && !std::is_same_v<T, std::string>;

template <class Record>
RecordRef append_record(RecordListRef items) {
    return &std::get<std::vector<Record>*>(items)->emplace_back();
}

template <auto Member>
Target bind_member(RecordRef record) {
    using Traits = MemberPointer<decltype(Member)>;
    auto* member = &(std::get<typename Traits::Class*>(record)->*Member);
    if constexpr (is_record_list<typename Traits::Member>) {
        using Record = typename Traits::Member::value_type;
        return ObjectList{&SchemaOf<Record>::value, member};
    } else {
        return member;
    }
}

template <auto Member>
constexpr FieldSpec field(std::string_view key) {
    using M = typename MemberPointer<decltype(Member)>::Member;
    return {key, !is_optional<M>, &bind_member<Member>};
}

constexpr FieldSpec k_line_fields[] = {
    field<&ReceiptLine::name>("name"),
    field<&ReceiptLine::unique_key>("uniqueKey"),
    field<&ReceiptLine::sell_price>("sellPrice"),
    field<&ReceiptLine::discount>("discount"),
    field<&ReceiptLine::net_price>("netPrice"),
};
template <>
struct SchemaOf<ReceiptLine> {
    static constexpr ObjectSchema value{k_line_fields, &append_record<ReceiptLine>};
};

// In the order of the request table: the first missing key of this order is reported.
constexpr FieldSpec k_payload_fields[] = {
    field<&PrintReceiptPayload::invoice_number>("invoiceNumber"),
    field<&PrintReceiptPayload::shop_name>("shopName"),
    field<&PrintReceiptPayload::staff_name>("staffName"),
    field<&PrintReceiptPayload::created_at>("createdAt"),
    field<&PrintReceiptPayload::customer_name>("customerName"),
    field<&PrintReceiptPayload::customer_phone>("customerPhone"),
    field<&PrintReceiptPayload::lines>("lines"),
    field<&PrintReceiptPayload::total_net>("totalNet"),
    field<&PrintReceiptPayload::invoice_type>("invoiceType"),
    field<&PrintReceiptPayload::copies>("copies"),
    field<&PrintReceiptPayload::copy_labels>("copyLabels"),
    field<&PrintReceiptPayload::thermal_style>("thermalStyle"),
};
template <>
struct SchemaOf<PrintReceiptPayload> {
    static constexpr ObjectSchema value{k_payload_fields, &append_record<PrintReceiptPayload>};
};

constexpr FieldSpec k_pair_fields[] = {
    field<&PairRequest::token>("token"),
    field<&PairRequest::shop_id>("shopId"),
};
template <>
struct SchemaOf<PairRequest> {
    static constexpr ObjectSchema value{k_pair_fields, &append_record<PairRequest>};
};

std::string_view expected_text(const Target& target) {
    struct Visitor {
        std::string_view operator()(std::string*) const { return "a string"; }
        std::string_view operator()(std::optional<std::string>*) const { return "a string"; }
        std::string_view operator()(double*) const { return "a number"; }
        std::string_view operator()(std::optional<uint8_t>*) const { return "an integer from 0 to 255"; }
        std::string_view operator()(std::optional<std::vector<std::string>>*) const { return "an array of strings"; }
        std::string_view operator()(const ObjectInto&) const { return "an object"; }
        std::string_view operator()(const ObjectList&) const { return "an array of objects"; }
        std::string_view operator()(const ObjectItem&) const { return "an object"; }
        std::string_view operator()(const StringItem&) const { return "a string"; }
    };
    return std::visit(Visitor{}, target);
}

// One JSON scalar as the parser reported it; `text` is the number's source text.
struct Scalar {
    enum class Kind { null, boolean, integer, unsigned_integer, fraction, string } kind;
    int64_t integer = 0;
    uint64_t unsigned_integer = 0;
    double number = 0;
    std::string_view text = {};
    std::string* string = nullptr;

    std::string_view found() const {
        switch (kind) {
            case Kind::null: return "null";
            case Kind::boolean: return "a boolean";
            case Kind::string: return "a string";
            default: return "a number";
        }
    }
};

// SAX handler: walks the JSON events into the record, one frame per open container.
// The first shape error is kept and the rest of the value only checked for syntax,
// so a malformed body is always a syntax refusal whatever else is wrong with it.
class Reader {
public:
    explicit Reader(ObjectInto root) : m_root(root) {}

    std::optional<DecodeError> error;

    bool null() { return scalar({.kind = Scalar::Kind::null}); }
    bool boolean(bool) { return scalar({.kind = Scalar::Kind::boolean}); }
    bool number_integer(json::number_integer_t v) {
        auto text = std::to_string(v);
        return scalar({.kind = Scalar::Kind::integer, .integer = v, .number = static_cast<double>(v), .text = text});
    }
    bool number_unsigned(json::number_unsigned_t v) {
        auto text = std::to_string(v);
        return scalar({.kind = Scalar::Kind::unsigned_integer,
                       .unsigned_integer = v,
                       .number = static_cast<double>(v),
                       .text = text});
    }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        return scalar({.kind = Scalar::Kind::fraction, .number = v, .text = text});
    }
    bool string(json::string_t& v) { return scalar({.kind = Scalar::Kind::string, .string = &v}); }
    // Never produced by JSON text.
    bool binary(json::binary_t&) { return scalar({.kind = Scalar::Kind::null}); }

    bool start_object(std::size_t) { return open(Container::object); }
    bool start_array(std::size_t) { return open(Container::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name);

    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        std::string_view what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest is the reader's text.
        if (what.starts_with("[json.exception.")) {
            auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        error = DecodeError{DecodeErrorKind::syntax, std::string(what)};
        return false;
    }

private:
    enum class Container { object, array };

    // An open container and what it fills: an object its record, an array its list.
    struct Frame {
        std::variant<RecordRef, RecordListRef, std::vector<std::string>*> target;
        const ObjectSchema* schema = nullptr;  // object, array of objects: their records' shape
        uint64_t seen = 0;                     // object: bit per field already given
        int field = -1;                        // object: field of the current key, -1 for an unknown key
        size_t index = 0;                      // array: index of the current element

        bool is_object() const { return std::holds_alternative<RecordRef>(target); }
    };

    bool failed() const { return error.has_value(); }
    std::optional<Target> next_target() const;
    bool scalar(const Scalar& value);
    bool store(const Target& target, const Scalar& value);
    bool open(Container container);
    bool close();
    void value_done();

    // The path of the current value (plus `leaf` when given), e.g. lines[1].discount.
    std::string path(std::string_view leaf = {}) const;
    // Below the top-level object the message starts with the path of the value.
    bool fail_at(std::string_view where, std::string message);
    bool type_error(const Target& target, std::string_view found);
    bool value_error(const Target& target, std::string_view text);
    bool text_too_long(size_t bytes);
    bool too_many_elements();
    bool list_full() const { return m_frames.back().index >= k_max_array_elements; }
    std::string_view current_key() const;

    ObjectInto m_root;
    bool m_root_taken = false;
    std::vector<Frame> m_frames;
    size_t m_skip_depth = 0;  // containers open inside an ignored value
};

std::optional<Target> Reader::next_target() const {
    if (m_frames.empty()) return m_root_taken ? std::nullopt : std::optional<Target>(m_root);
    const auto& top = m_frames.back();
    if (auto record = std::get_if<RecordRef>(&top.target)) {
        if (top.field < 0) return std::nullopt;
        return top.schema->fields[static_cast<size_t>(top.field)].bind(*record);
    }
    if (auto strings = std::get_if<std::vector<std::string>*>(&top.target)) return StringItem{*strings};
    return ObjectItem{top.schema, std::get<RecordListRef>(top.target)};
}

std::string_view Reader::current_key() const {
    if (m_frames.empty()) return {};
    const auto& top = m_frames.back();
    if (!top.is_object() || top.field < 0) return {};
    return top.schema->fields[static_cast<size_t>(top.field)].key;
}

std::string Reader::path(std::string_view leaf) const {
    std::string out;
    auto add_key = [&out](std::string_view key) {
        if (!out.empty()) out += '.';
        out += key;
    };
    for (const auto& frame : m_frames) {
        if (frame.is_object()) {
            if (frame.field >= 0) add_key(frame.schema->fields[static_cast<size_t>(frame.field)].key);
        } else {
            out += '[' + std::to_string(frame.index) + ']';
        }
    }
    if (!leaf.empty()) add_key(leaf);
    return out;
}

bool Reader::fail_at(std::string_view where, std::string message) {
    // A top-level key is named by the message itself; deeper values get their path in front.
    bool nested = where.find_first_of(".[") != std::string_view::npos;
    error = DecodeError{DecodeErrorKind::data, nested ? std::string(where) + ": " + message : std::move(message)};
    return true;  // parse on: a syntax error further on still wins
}

bool Reader::type_error(const Target& target, std::string_view found) {
    auto key = current_key();
    std::string message = "invalid type";
    // An array element has no key of its own: its path names it.
    bool element = !m_frames.empty() && !m_frames.back().is_object();
    if (!key.empty() && !element) message += " for `" + std::string(key) + "`";
    message += ": " + std::string(found) + ", expected " + std::string(expected_text(target));
    return fail_at(path(), std::move(message));
}

bool Reader::value_error(const Target& target, std::string_view text) {
    std::string message = "invalid value for `" + std::string(current_key()) + "`: " + std::string(text) +
                          ", expected " + std::string(expected_text(target));
    return fail_at(path(), std::move(message));
}

bool Reader::text_too_long(size_t bytes) {
    auto key = current_key();
    bool element = !m_frames.empty() && !m_frames.back().is_object();
    std::string message = "invalid length";
    if (!key.empty() && !element) message += " for `" + std::string(key) + "`";
    message += ": " + std::to_string(bytes) + " bytes, expected a string of at most " +
               std::to_string(k_max_text_bytes) + " bytes";
    return fail_at(path(), std::move(message));
}

bool Reader::too_many_elements() {
    // Named by the array's own key, not by the element that did not fit.
    std::string where = path();
    where.erase(where.rfind('['));
    const auto& owner = m_frames[m_frames.size() - 2];
    auto key = owner.schema->fields[static_cast<size_t>(owner.field)].key;
    return fail_at(where, "invalid length for `" + std::string(key) + "`: more than " +
                              std::to_string(k_max_array_elements) + " elements, expected at most " +
                              std::to_string(k_max_array_elements));
}

bool Reader::key(json::string_t& name) {
    if (failed() || m_skip_depth > 0) return true;
    auto& top = m_frames.back();
    const auto& fields = top.schema->fields;
    top.field = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != name) continue;
        top.field = static_cast<int>(i);
        if (top.seen & (uint64_t{1} << i)) return fail_at(path(), "duplicate field `" + name + "`");
        top.seen |= uint64_t{1} << i;
        break;
    }
    return true;
}

bool Reader::scalar(const Scalar& value) {
    if (failed() || m_skip_depth > 0) return true;
    auto target = next_target();
    if (target && !store(*target, value)) return true;
    value_done();
    return true;
}

// False when the value was refused (the error is then set).
bool Reader::store(const Target& target, const Scalar& value) {
    using Kind = Scalar::Kind;
    auto refuse = [&] {
        type_error(target, value.found());
        return false;
    };
    auto too_long = [&] {
        if (value.string->size() <= k_max_text_bytes) return false;
        text_too_long(value.string->size());
        return true;
    };
    if (auto p = std::get_if<std::string*>(&target)) {
        if (value.kind != Kind::string) return refuse();
        if (too_long()) return false;
        **p = std::move(*value.string);
    } else if (auto p = std::get_if<std::optional<std::string>*>(&target)) {
        if (value.kind == Kind::null) return true;
        if (value.kind != Kind::string) return refuse();
        if (too_long()) return false;
        **p = std::move(*value.string);
    } else if (auto p = std::get_if<StringItem>(&target)) {
        if (value.kind != Kind::string) return refuse();
        if (list_full()) {
            too_many_elements();
            return false;
        }
        if (too_long()) return false;
        p->items->push_back(std::move(*value.string));
    } else if (auto p = std::get_if<double*>(&target)) {
        if (value.kind != Kind::integer && value.kind != Kind::unsigned_integer && value.kind != Kind::fraction)
            return refuse();
        **p = value.number;
    } else if (auto p = std::get_if<std::optional<uint8_t>*>(&target)) {
        if (value.kind == Kind::null) return true;
        if (value.kind == Kind::unsigned_integer && value.unsigned_integer <= 255) {
            **p = static_cast<uint8_t>(value.unsigned_integer);
        } else if (value.kind == Kind::integer && value.integer >= 0 && value.integer <= 255) {
            **p = static_cast<uint8_t>(value.integer);
        } else if (value.kind == Kind::integer || value.kind == Kind::unsigned_integer ||
                   value.kind == Kind::fraction) {
            // Out of range, or written with a fraction or exponent (2.0 included).
            value_error(target, value.text);
            return false;
        } else {
            return refuse();
        }
    } else if (std::holds_alternative<std::optional<std::vector<std::string>>*>(target)) {
        if (value.kind == Kind::null) return true;
        return refuse();
    } else {
        return refuse();  // an object or an array was expected
    }
    return true;
}

bool Reader::open(Container container) {
    if (failed()) return true;
    if (m_skip_depth > 0) {
        ++m_skip_depth;
        return true;
    }
    auto target = next_target();
    if (!target) {  // the value of an unknown key: skipped whole
        m_skip_depth = 1;
        return true;
    }
    if (container == Container::object) {
        if (auto p = std::get_if<ObjectInto>(&*target)) {
            m_root_taken = true;
            m_frames.push_back({.target = p->record, .schema = p->schema});
            return true;
        }
        if (auto p = std::get_if<ObjectItem>(&*target)) {
            if (list_full()) return too_many_elements();
            m_frames.push_back({.target = p->schema->append(p->items), .schema = p->schema});
            return true;
        }
        return type_error(*target, "an object");
    }
    if (auto p = std::get_if<std::optional<std::vector<std::string>>*>(&*target)) {
        auto& list = (*p)->emplace();
        m_frames.push_back({.target = &list});
        return true;
    }
    if (auto p = std::get_if<ObjectList>(&*target)) {
        m_frames.push_back({.target = p->items, .schema = p->schema});
        return true;
    }
    return type_error(*target, "an array");
}

bool Reader::close() {
    if (failed()) return true;
    if (m_skip_depth > 0) {
        if (--m_skip_depth == 0) value_done();
        return true;
    }
    auto& top = m_frames.back();
    if (top.is_object()) {
        const auto& fields = top.schema->fields;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !(top.seen & (uint64_t{1} << i))) {
                top.field = -1;
                return fail_at(path(fields[i].key), "missing field `" + std::string(fields[i].key) + "`");
            }
        }
    }
    m_frames.pop_back();
    value_done();
    return true;
}

void Reader::value_done() {
    if (m_frames.empty()) return;
    auto& top = m_frames.back();
    if (top.is_object()) {
        top.field = -1;
    } else {
        ++top.index;
    }
}

template <class Record>
Expected<Record, DecodeError> decode(std::string_view body, bool quick) {
    static_assert(SchemaOf<Record>::value.fields.size() <= 64, "the keys given are tracked in one 64-bit mask");
    if (quick) {
        Record record{};
        Reader reader(ObjectInto{&SchemaOf<Record>::value, RecordRef(&record)});
        if (json_events::read_json_events(body, reader)) {
            if (reader.error) return unexpected(std::move(*reader.error));
            return record;
        }
    }
    Record record{};
    Reader reader(ObjectInto{&SchemaOf<Record>::value, RecordRef(&record)});
    // Not strict: whatever follows the first value is left unread.
    json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, false);
    if (reader.error) return unexpected(std::move(*reader.error));
    return record;
}

}  // namespace

Expected<printer::PrintReceiptPayload, DecodeError> decode_print_receipt(std::string_view body) {
    return decode<printer::PrintReceiptPayload>(body, true);
}

Expected<PairRequest, DecodeError> decode_pair_request(std::string_view body) {
    return decode<PairRequest>(body, true);
}

namespace library_reading {

Expected<printer::PrintReceiptPayload, DecodeError> decode_print_receipt(std::string_view body) {
    return decode<printer::PrintReceiptPayload>(body, false);
}

Expected<PairRequest, DecodeError> decode_pair_request(std::string_view body) {
    return decode<PairRequest>(body, false);
}

}  // namespace library_reading

}  // namespace korvel::http_server
