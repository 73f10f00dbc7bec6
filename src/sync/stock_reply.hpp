// Reading a cloud reply into the store without a document of it: nlohmann/json's SAX reader
// goes over the body twice, first to check it and find where the entry list is (the member
// "data" of "data" when it is an array, else "data" when it is one; a key given twice counts
// by its last value, as the document reader has it), then to hand each entry to the store
// as it is read. A 16 MiB body of tiny entries so needs the body and one entry at a time.
#pragma once

#include "runtime/expected.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::sync {

// The members of one cloud entry that the sync reads; another JSON type than the one
// named is as a missing member.
struct StockEntry {
    std::optional<std::string> id, org_id, product_id, shop_id, warehouse_id, unique_key, condition_grade, status,
        source;
    double sell_price = 0.0, max_discount = 0.0;
};

// Where the entries are in a checked body: nothing when there is no list (no entries).
struct EntryList {
    bool found = false;
    size_t outer = 0;             // which top-level "data" (counting from 0)
    std::optional<size_t> inner;  // which "data" inside it, when the list is data.data
};

// Checks the body as JSON and finds the list: the JSON reader's message when it is not JSON.
[[nodiscard]] Result<EntryList> find_entry_list(std::string_view body);

// Calls `each` for every element of the list in order (elements that are not objects
// included, as entries without an id); stops at the first failure of `each`.
[[nodiscard]] Status read_entries(std::string_view body, const EntryList& list,
                                  const std::function<Status(const StockEntry&)>& each);

}  // namespace korvel::sync
