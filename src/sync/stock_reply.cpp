/*
 * Two event handlers go over the same JSON body and keep their place in the same way: a stack with
 * one frame per open object or array, whose size is the depth. Finder numbers the "data" keys it
 * meets and leaves the position of the entry list as plain counts. Reader counts the same keys
 * again on a second pass, recognises the list by them and gathers one entry at a time from the
 * events inside it. Both must therefore count alike and be given the same bytes. A handler that
 * returns false ends its pass, which is how a failing callback stops the reading.
 */
#include "sync/stock_reply.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace korvel::sync {
namespace {

using json = nlohmann::json;

// Counts nesting and which "data" key a value belongs to. depth 1: members of the body;
// depth 2: members of a top-level "data" object.
class Walker : public nlohmann::json_sax<json> {
public:
    // Scalars are all reported as `other`: they matter to the search only because a "data" holding
    // one replaces an earlier list under the same key.
    bool null() override { return value(Kind::other); }
    bool boolean(bool) override { return value(Kind::other); }
    bool number_integer(number_integer_t) override { return value(Kind::other); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::other); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
    bool string(string_t&) override { return value(Kind::other); }
    bool binary(binary_t&) override { return value(Kind::other); }
    bool start_object(std::size_t) override {
        // Asked before the push, since at_top_data wants exactly one frame on the stack and the
        // new object would be the second.
        const bool top_data = at_top_data();
        bool ok = value(Kind::object);
        m_stack.push_back(Frame{true, false, top_data});
        return ok;
    }
    bool end_object() override {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        bool ok = value(Kind::array);
        m_stack.push_back(Frame{false, false, false});
        return ok;
    }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    bool key(string_t& name) override {
        // The flag stays set while the value is read, however deep that goes, until the next key
        // of the same object overwrites it. The depth tests below keep nested values from being
        // mistaken for the member itself.
        m_stack.back().data_key = name == "data";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        m_error = error.what();
        return false;
    }

    std::string m_error;

protected:
    enum class Kind { object, array, other };
    struct Frame {
        bool object;
        bool data_key;  // the value now read belongs to a key "data"
        bool top_data;  // this object is the value of a top-level "data"
    };

    // A value starts at the current depth (m_stack.size()).
    virtual bool value(Kind kind) = 0;

    // The value now starting is the n-th top-level "data" (depth 1) or a "data" inside one.
    bool at_top_data() const { return m_stack.size() == 1 && m_stack[0].object && m_stack[0].data_key; }
    // In {"data":{"data":[]}} the array starts with two frames on the stack, the second marked
    // top_data and with data_key set. In {"x":{"data":[]}} the second frame lacks top_data, so
    // that array is passed over.
    bool at_inner_data() const { return m_stack.size() == 2 && m_stack[1].top_data && m_stack[1].data_key; }

    std::vector<Frame> m_stack;
};

// Works the list out anew as values start, so what stands in `list` at the end follows the last
// "data" keys. For {"data":[1],"data":{"data":[2]}} the first key gives outer 0 without inner, the
// second clears that, and its inner array gives outer 1, inner 0.
class Finder : public Walker {
public:
    EntryList list;

private:
    bool value(Kind kind) override {
        if (at_top_data()) {
            // A further top-level "data" replaces the earlier one whole, so anything found inside
            // that one is forgotten and the inner numbering starts at 0 again.
            m_outer = m_outer_seen++;
            m_outer_kind = kind;
            m_inner_array.reset();
            m_inner_seen = 0;
        } else if (at_inner_data() && m_outer_kind == Kind::object) {
            // The last inner "data" decides, as the last top-level one does.
            const size_t index = m_inner_seen++;
            // A later inner "data" that is no array takes the list away:
            // {"data":{"data":[1],"data":null}} ends with none.
            m_inner_array = kind == Kind::array ? std::optional<size_t>(index) : std::nullopt;
        }
        if (m_stack.empty()) return true;  // the body itself
        update();
        return true;
    }

    void update() {
        // Starting from an empty list drops one found under an earlier key when the newest "data"
        // is a scalar or an object without an inner array.
        list = {};
        if (m_outer_seen == 0) return;
        if (m_outer_kind == Kind::object && m_inner_array) {
            list = {true, m_outer, m_inner_array};
        } else if (m_outer_kind == Kind::array) {
            list = {true, m_outer, std::nullopt};
        }
    }

    size_t m_outer = 0, m_outer_seen = 0, m_inner_seen = 0;
    Kind m_outer_kind = Kind::other;
    std::optional<size_t> m_inner_array;
};

// Hands each element of the chosen list to `each` as a StockEntry.
class Reader : public nlohmann::json_sax<json> {
public:
    Reader(const EntryList& list, const std::function<Status(const StockEntry&)>& each) : m_list(list), m_each(each) {}

    bool null() override { return scalar(Scalar{}); }
    bool boolean(bool) override { return scalar(Scalar{}); }
    // Numbers are kept as doubles, so an integer beyond 2^53 may be rounded.
    bool number_integer(number_integer_t n) override { return scalar(Scalar{false, true, static_cast<double>(n)}); }
    bool number_unsigned(number_unsigned_t n) override { return scalar(Scalar{false, true, static_cast<double>(n)}); }
    bool number_float(number_float_t n, const string_t&) override { return scalar(Scalar{false, true, n}); }
    bool string(string_t& text) override {
        Scalar s{true, false, 0.0};
        // Points at the parser's own string and is read by take() within this same call; it must
        // not be used after the event returns.
        m_text = &text;
        return scalar(s);
    }
    bool binary(binary_t&) override { return scalar(Scalar{}); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        auto& frame = m_stack.back();
        frame.data_key = name == "data";
        // Only a key directly in the entry object chooses a member. m_entry_depth is the stack
        // size before that object was pushed, hence the + 1; an "id" in an object nested deeper is
        // ignored.
        if (m_entry_depth && m_stack.size() == *m_entry_depth + 1) m_member = member(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // Keeps the first failure: an error already reported by the callback is not overwritten.
        if (m_status) m_status = fail(error.what());
        return false;
    }

    Status m_status;

private:
    struct Scalar {
        bool text = false, number = false;
        double value = 0.0;
    };
    struct Frame {
        bool object;
        bool data_key = false;
        size_t data_seen = 0;            // "data" keys met in this object so far
        std::optional<size_t> top_data;  // this object is the n-th top-level "data"
    };
    enum class Member {
        none,
        id,
        org_id,
        product_id,
        shop_id,
        warehouse_id,
        unique_key,
        condition_grade,
        status,
        source,
        sell_price,
        max_discount
    };

    static Member member(const std::string& name) {
        static const std::pair<const char*, Member> names[] = {
            {"id", Member::id},
            {"orgId", Member::org_id},
            {"productId", Member::product_id},
            {"shopId", Member::shop_id},
            {"warehouseId", Member::warehouse_id},
            {"uniqueKey", Member::unique_key},
            {"conditionGrade", Member::condition_grade},
            {"status", Member::status},
            {"source", Member::source},
            {"sellPrice", Member::sell_price},
            {"maxDiscount", Member::max_discount},
        };
        for (const auto& [text, m] : names) {
            if (name == text) return m;
        }
        // An unknown key gives none, and take() then drops its value.
        return Member::none;
    }

    // Which top-level "data" the value now starting is, when it is one.
    std::optional<size_t> top_data_index() {
        // Asking uses up the flag and advances the count, so this must be called once for each
        // value that starts, as scalar() and open() do. The number returned is the one before the
        // increment: the first "data" is 0, as in Finder.
        if (m_stack.size() == 1 && m_stack[0].object && m_stack[0].data_key) {
            m_stack[0].data_key = false;
            return m_stack[0].data_seen++;
        }
        return std::nullopt;
    }

    // Is the value now starting the chosen list? `top` is top_data_index() of it.
    bool starts_list(std::optional<size_t> top) {
        if (!m_list.found) return false;
        // When the list has an inner index, the top-level value only contains the list and is not
        // the list itself.
        if (top) return *top == m_list.outer && !m_list.inner;
        // Advances the inner count in the same way, so it too may be asked just once per value.
        if (m_list.inner && m_stack.size() == 2 && m_stack[1].top_data == m_list.outer && m_stack[1].data_key) {
            m_stack[1].data_key = false;
            return m_stack[1].data_seen++ == *m_list.inner;
        }
        return false;
    }

    // A value in an entry, at its member level: the member takes it, or its fallback.
    void take(const Scalar* scalar) {
        // The field is assigned even when the type is wrong, so the last of two equal keys
        // decides: {"id":"a","id":5} leaves the entry without an id.
        auto text_or_none = [&](std::optional<std::string>& field) {
            field = scalar && scalar->text ? std::optional<std::string>(*m_text) : std::nullopt;
        };
        auto number_or_zero = [&](double& field) { field = scalar && scalar->number ? scalar->value : 0.0; };
        switch (m_member) {
            case Member::id: text_or_none(m_entry.id); break;
            case Member::org_id: text_or_none(m_entry.org_id); break;
            case Member::product_id: text_or_none(m_entry.product_id); break;
            case Member::shop_id: text_or_none(m_entry.shop_id); break;
            case Member::warehouse_id: text_or_none(m_entry.warehouse_id); break;
            case Member::unique_key: text_or_none(m_entry.unique_key); break;
            case Member::condition_grade: text_or_none(m_entry.condition_grade); break;
            case Member::status: text_or_none(m_entry.status); break;
            case Member::source: text_or_none(m_entry.source); break;
            case Member::sell_price: number_or_zero(m_entry.sell_price); break;
            case Member::max_discount: number_or_zero(m_entry.max_discount); break;
            case Member::none: break;
        }
        m_member = Member::none;
    }

    // The callback's status is kept for read_entries, and a failed one turns into false, which
    // stops the parser.
    bool deliver(const StockEntry& entry) {
        m_status = m_each(entry);
        return static_cast<bool>(m_status);
    }

    bool scalar(const Scalar& s) {
        if (starts_list(top_data_index())) return true;  // a list that is no array: nothing to read
        if (m_list_depth && m_stack.size() == *m_list_depth) return deliver(StockEntry{});  // an element, no object
        if (m_entry_depth && m_stack.size() == *m_entry_depth + 1) take(&s);
        return true;
    }

    bool open(bool object) {
        // Both questions come before the push because they test the depth at which the value
        // starts.
        const auto top = top_data_index();
        const bool list = starts_list(top);
        if (m_entry_depth && m_stack.size() == *m_entry_depth + 1) take(nullptr);  // a member that is no scalar
        if (m_list_depth && m_stack.size() == *m_list_depth) {
            if (object) {
                // In {"data":{"data":[{"id":"a"}]}} the list's elements start at stack size 3, so
                // m_entry_depth becomes 3 and the entry's members are met at size 4.
                m_entry_depth = m_stack.size();
                m_entry = StockEntry{};
                m_member = Member::none;
            } else {
                m_open_element = m_stack.size();  // an array element: an entry without id
            }
        }
        m_stack.push_back(Frame{object});
        if (object) m_stack.back().top_data = top;
        // Set after the push, so it equals the stack size at which the elements start: 2 for
        // {"data":[...]}, 3 for the nested form.
        if (list && !object) m_list_depth = m_stack.size();
        return true;
    }

    bool close() {
        m_stack.pop_back();
        // The sizes are compared after the pop. In the nested form, closing an entry leaves 3
        // frames, which equals m_entry_depth and delivers it; closing the array leaves 2, and 2 +
        // 1 is m_list_depth, so the list is over and later values are no longer taken for
        // elements.
        if (m_list_depth && m_stack.size() + 1 == *m_list_depth) {
            m_list_depth.reset();
            return true;
        }
        if (m_entry_depth && m_stack.size() == *m_entry_depth) {
            m_entry_depth.reset();
            return deliver(m_entry);
        }
        if (m_open_element && m_stack.size() == *m_open_element) {
            m_open_element.reset();
            return deliver(StockEntry{});
        }
        return true;
    }

    // Both are references, so the list and the callback must outlive the parse.
    const EntryList& m_list;
    const std::function<Status(const StockEntry&)>& m_each;
    std::vector<Frame> m_stack;
    std::optional<size_t> m_list_depth;    // stack size inside the list
    std::optional<size_t> m_entry_depth;   // stack size where the entry object opened
    std::optional<size_t> m_open_element;  // an element that is an array
    StockEntry m_entry;
    Member m_member = Member::none;
    const std::string* m_text = nullptr;
};

}  // namespace

Result<EntryList> find_entry_list(std::string_view body) {
    Finder finder;
    if (!json::sax_parse(body.begin(), body.end(), &finder) && !finder.m_error.empty()) return fail(finder.m_error);
    // The error text decides, not the parser's return value: Finder returns false only from
    // parse_error, which sets it.
    if (!finder.m_error.empty()) return fail(finder.m_error);
    return finder.list;
}

Status read_entries(std::string_view body, const EntryList& list,
                    const std::function<Status(const StockEntry&)>& each) {
    if (!list.found) return {};
    Reader reader(list, each);
    (void)json::sax_parse(body.begin(), body.end(), &reader);
    // The parser's own result can be ignored, because a callback failure and a parse error both
    // leave their reason here.
    return reader.m_status;
}

}  // namespace korvel::sync
