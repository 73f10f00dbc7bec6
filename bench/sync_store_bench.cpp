// Storing one sync's page of 500 stock entries: each entry is its own upsert and its own
// commit (write-ahead log, SQLite's default synchronous mode), all under the database
// lock, exactly as the sync's store job runs. The file lives under $TMPDIR (or /tmp).
#include "sync/sync.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;

constexpr int k_page = 500;

std::vector<json> page(double price) {
    std::vector<json> entries;
    entries.reserve(k_page);
    for (int i = 0; i < k_page; ++i) {
        entries.push_back({{"id", "entry-" + std::to_string(i)},
                           {"orgId", "org-1"},
                           {"productId", "product-" + std::to_string(i % 97)},
                           {"shopId", "shop-1"},
                           {"warehouseId", "warehouse-1"},
                           {"uniqueKey", "IMEI-35" + std::to_string(1000000 + i)},
                           {"sellPrice", price + i},
                           {"maxDiscount", 5},
                           {"conditionGrade", "A"},
                           {"status", "available"},
                           {"source", "trade-in"}});
    }
    return entries;
}

class TempDatabase {
public:
    TempDatabase() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_folder = pattern;
        auto connection = korvel::db::open_database_at(m_folder / "local.db");
        if (!connection) throw std::runtime_error(connection.error());
        handle = std::make_shared<korvel::db::Database>(std::move(*connection));
    }
    ~TempDatabase() {
        handle.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    void clear() {
        (void)handle->with_connection([](korvel::db::Connection& c) { return c.exec("DELETE FROM stock_entries"); });
    }

    korvel::db::DbHandle handle;

private:
    std::filesystem::path m_folder;
};

void check(const korvel::Result<size_t>& stored, benchmark::State& state) {
    if (!stored || *stored != k_page) state.SkipWithError(stored ? "wrong count" : stored.error().c_str());
}

// The first sync of a shop: every entry is an insert.
void BM_StoreFirstSync(benchmark::State& state) {
    TempDatabase db;
    auto entries = page(100.0);
    for (auto _ : state) {
        state.PauseTiming();
        db.clear();
        auto time = korvel::sync::sync_time_now();
        state.ResumeTiming();
        check(korvel::sync::store_stock_entries(entries, time, db.handle), state);
    }
    state.SetItemsProcessed(state.iterations() * k_page);
}

// Every later sync: every entry meets its row and updates it.
void BM_StoreRepeatSync(benchmark::State& state) {
    TempDatabase db;
    auto entries = page(100.0);
    check(korvel::sync::store_stock_entries(entries, korvel::sync::sync_time_now(), db.handle), state);
    for (auto _ : state) {
        check(korvel::sync::store_stock_entries(entries, korvel::sync::sync_time_now(), db.handle), state);
    }
    state.SetItemsProcessed(state.iterations() * k_page);
}

BENCHMARK(BM_StoreFirstSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreRepeatSync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
