/*
 * Checks how the list of allowed host names is cleaned, saved and applied. The command runs
 * against a real store in a temporary home, and its effect is read back from two places, the
 * running state and the database, which must agree after each accepted or refused call. The last
 * test covers the path without a command, where a list is put straight into the state.
 */
#include "commands/allowed_hosts.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

namespace korvel::commands {
namespace {

using Names = std::vector<std::string>;

class AllowedHosts : public testing::Test {
protected:
    // Declared before the database, which is opened inside this temporary home and must be closed
    // before the home goes away.
    TempHome home;
    Runtime runtime{1, 1};
    SharedState state = std::make_shared<Shared<AppState>>();
    db::DbHandle db = std::make_shared<db::Database>(std::move(db::open_database().value()));

    // Without with_db the command sees a null handle, although the fixture's own store stays open.
    Result<std::string> set(Names names, Caller caller = Caller::one_shot, bool with_db = true) {
        CommandContext ctx{.runtime = runtime, .state = state, .db = with_db ? db : nullptr, .caller = caller};
        return runtime.block_on(cmd_set_allowed_hosts(ctx, std::move(names)));
    }
    Names held() const { return state->snapshot().allowed_host_names; }
    Names stored() const { return db->with_connection(db::load_allowed_host_names).value(); }
};

TEST_F(AllowedHosts, NamesAreStoredAndHeldNormalised) {
    struct Case {
        Names given;
        std::string reply;
        Names names;
    };
    // Names are put in lower case and lose a final dot. The first and third names then become
    // equal, and one is kept, in the first one's place. Each call replaces the whole list, so an
    // empty one clears it.
    const Case cases[] = {
        {{"Till.Shop.LAN.", "pos-1", "till.shop.lan"}, "Allowed host names saved", {"till.shop.lan", "pos-1"}},
        {{"pos_2.local"}, "Allowed host names saved", {"pos_2.local"}},
        {{}, "Allowed host names cleared", {}},
    };
    for (const auto& c : cases) {
        auto reply = set(c.given);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, c.reply);
        EXPECT_EQ(held(), c.names);
        EXPECT_EQ(stored(), c.names);
    }
}

TEST_F(AllowedHosts, ARefusedNameChangesNothing) {
    ASSERT_TRUE(set({"till.shop.lan"}));
    // Every call puts a valid name before the bad one, so a list applied in part would show up as
    // "pos-1".
    for (const char* bad : {"not a name", "", ".lan", "a..b", "till:3977"}) {
        auto reply = set({"pos-1", bad});
        ASSERT_FALSE(reply) << bad;
        EXPECT_EQ(reply.error(), "'" + std::string(bad) + "' is not a host name");
        EXPECT_EQ(held(), Names{"till.shop.lan"}) << bad;
        EXPECT_EQ(stored(), Names{"till.shop.lan"}) << bad;
    }
}

// A one-shot call without a store would lose the names on exit, so it fails and holds nothing. The
// running program can still use them from its state, so it accepts them.
TEST_F(AllowedHosts, WithoutTheStoreOnlyTheRunningProgramKeepsThem) {
    auto one_shot = set({"till.shop.lan"}, Caller::one_shot, false);
    ASSERT_FALSE(one_shot);
    EXPECT_EQ(one_shot.error(), "Allowed host names not saved: the database is not available");
    EXPECT_TRUE(held().empty());
    auto running = set({"till.shop.lan"}, Caller::running_program, false);
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(held(), Names{"till.shop.lan"});
}

// What start-up and a reload apply: a stored text that is no host name is left out.
TEST(ApplyAllowedHosts, LeavesOutWhatIsNoHostName) {
    AppState state;
    // Unlike the command, which refuses the whole list for one bad name, this keeps the good ones
    // and normalises them.
    apply_allowed_hosts(state, {"Till.Shop.LAN", "not a name", "pos-1."});
    EXPECT_EQ(state.allowed_host_names, (Names{"till.shop.lan", "pos-1"}));
}

}  // namespace
}  // namespace korvel::commands
