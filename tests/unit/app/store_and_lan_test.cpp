// The running program's way out of a damaged store, and its LAN access switch, through the
// bridge of a fake shell with a real runtime.
#include "app/desktop.hpp"
#include "app/startup.hpp"
#include "database/lan_access.hpp"
#include "fake_shell.hpp"
#include "http_server/lan_access.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace korvel::app {
namespace {

using shell::Json;

// Registering the commands is left to the test, because the state and the database handle come
// from start_up(), which must run after the temporary home has been prepared.
struct Bridge {
    Runtime runtime{1, 1};
    FakeShell shell;

    std::string call(const std::string& name, const std::string& args = "{}") {
        return call_command(shell, name, args);
    }
};

TEST(StoreRepair, TheRunningProgramStartsAFreshStoreThatEveryHolderSees) {
    TempHome home;
    auto folder = home.data / "korvel-pos";
    std::filesystem::create_directories(folder);
    // 4096 bytes of 'x' lack SQLite's file header, so the open fails. The temporary stream is
    // closed at the end of this statement, before start_up() reads the file.
    std::ofstream(folder / "local.db") << std::string(4096, 'x');
    auto started = start_up();
    ASSERT_FALSE(started.db);
    // Copied while the store is still closed. The repair has to open the store behind the existing
    // handles, not just hand out a new one, or holders like this would stay cut off.
    const db::DbHandle earlier_copy = started.db;

    Bridge bridge;
    register_desktop_commands(bridge.shell, {bridge.runtime, started.state, started.db, make_print_queues()});
    EXPECT_EQ(bridge.call("cmd_get_store"), R"({"open":false,"error":"file is not a database"})");
    EXPECT_EQ(bridge.call("cmd_sync_now"), "error: Not paired yet");

    auto reply = bridge.call("cmd_repair_store");
    // A pattern, because the kept file's name ends in the UTC time of the repair: eight digits, T,
    // six digits, Z.
    EXPECT_TRUE(std::regex_match(reply, std::regex(R"("Fresh store started; the damaged file was kept as )"
                                                   R"(local\.db\.corrupt-\d{8}T\d{6}Z\. Set the printer and pair )"
                                                   R"(the till again\.")")))
        << reply;
    EXPECT_EQ(bridge.call("cmd_get_store"), R"({"open":true,"error":null})");
    ASSERT_TRUE(earlier_copy) << "a copy made before the repair reaches the fresh store";
    EXPECT_EQ(bridge.call("cmd_pair", R"({"token":"t","shopId":"s"})"), R"("Paired successfully")");
    // The pairing is written through the bridge and read through the early copy, which proves that
    // both reach the same store.
    auto pairing = earlier_copy->with_connection([](db::Connection& c) { return db::load_pairing(c); });
    // Two layers: the read may fail, and a successful read may find no pairing.
    ASSERT_TRUE(pairing && *pairing);
    EXPECT_EQ((*pairing)->shop_id, "s");
    // With the store open, a second repair must do nothing. The count below confirms it: still one
    // file set aside.
    EXPECT_EQ(bridge.call("cmd_repair_store"), R"("The store is open: nothing to repair")");
    size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        aside += entry.path().filename().string().starts_with("local.db.corrupt-");
    }
    EXPECT_EQ(aside, 1u);
}

TEST(LanAccess, TheBridgeSwitchAppliesAtOnceAndKeepsTheKey) {
    TempHome home;
    auto started = start_up();
    ASSERT_TRUE(started.db);
    Bridge bridge;
    register_desktop_commands(bridge.shell, {bridge.runtime, started.state, started.db, make_print_queues()});
    // A fresh store starts in open mode and has no key yet.
    EXPECT_EQ(bridge.call("cmd_get_lan_access"),
              R"x({"mode":"open","key":null,"message":"LAN access: open (every device on the network may use the )x"
              R"x(print server)"})x");

    // The first switch to key mode creates the key, 32 hexadecimal digits, and returns it to the
    // page.
    auto keyed = Json::parse(bridge.call("cmd_set_lan_access", R"({"mode":"key"})"));
    ASSERT_EQ(keyed["mode"], "key");
    const std::string key = keyed["key"];
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(http_server::current_lan_access(), (db::LanAccessSettings{db::LanAccess::key, key}));
    // Status 0 lets the request through; otherwise it is the HTTP status to answer with. A wrong
    // key gives 401.
    EXPECT_EQ(http_server::judge_lan_request("Bearer " + key).status, 0);
    EXPECT_EQ(http_server::judge_lan_request("Bearer x").status, 401);

    // Off answers with a null key and refuses even the right one with 403, but the key is kept:
    // switching back returns the same one. Only renew replaces it.
    EXPECT_EQ(Json::parse(bridge.call("cmd_set_lan_access", R"({"mode":"off"})"))["key"], nullptr);
    EXPECT_EQ(http_server::judge_lan_request("Bearer " + key).status, 403);
    EXPECT_EQ(Json::parse(bridge.call("cmd_set_lan_access", R"({"mode":"key"})"))["key"], key);
    auto renewed = Json::parse(bridge.call("cmd_set_lan_access", R"({"mode":"key","renew":true})"));
    EXPECT_NE(renewed["key"], key);
    EXPECT_EQ(bridge.call("cmd_set_lan_access", R"({"mode":"closed"})"),
              "error: Invalid argument 'mode' for command cmd_set_lan_access: expected off, key or open");

    // Stored: a later start reads the same mode and key.
    auto stored = started.db->with_connection([](db::Connection& c) { return db::load_lan_access(c); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->key, renewed["key"]);
    (void)bridge.call("cmd_set_lan_access", R"({"mode":"open"})");
    // Open mode needs no key. The access setting belongs to the process, not to this test's
    // objects, so ending in open mode also leaves it that way for tests that run later.
    EXPECT_EQ(http_server::judge_lan_request("").status, 0);
}

}  // namespace
}  // namespace korvel::app
