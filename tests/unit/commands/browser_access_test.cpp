/*
 * Checks how a shop's web origin is granted loopback access through the browsers' managed policy
 * files. Origins are first normalised or refused, and loopback_granted then weighs four policy
 * lists against each other. The PolicyFolders tests build a throwaway folder tree and pass its
 * root to allow_in, status_in and remove_in in place of the system's own. There our policy file
 * has to carry over the lists the shop's files already set, and has to vanish when the last origin
 * is removed. Comparing tree() before and after shows whether anything was left behind.
 */
#include "commands/browser_access.hpp"
#include "commands/browser_access_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace korvel::commands::browser_access {
namespace {

namespace fs = std::filesystem;

TEST(BrowserAccessOrigin, OriginsAreNormalisedOrRefused) {
    struct Case {
        std::string text, origin;
    };
    for (const auto& [text, origin] : std::vector<Case>{
             {"https://pos.korvel.example", "https://pos.korvel.example"},
             {"HTTPS://POS.Korvel.Example/", "https://pos.korvel.example"},
             {"https://pos.example:8443", "https://pos.example:8443"},
             {"http://localhost:3002", "http://localhost:3002"},
         }) {
        auto got = normalise_origin(text);
        ASSERT_TRUE(got) << text << ": " << got.error();
        EXPECT_EQ(*got, origin);
    }
    // The second field holds the expected reason here, not an origin. Ports 0 and 65536 sit one
    // step outside the range 1 to 65535, and a colon with nothing after it is refused as well
    // rather than read as no port.
    for (const auto& [text, why] : std::vector<Case>{
             {"pos.example", "expected https://host or https://host:port"},
             {"ftp://pos.example", "the scheme must be https or http"},
             {"https://", "no host"},
             {"https://pos.example/till", "an origin has no path, query or user"},
             {"https://pos.example?x=1", "an origin has no path, query or user"},
             {"https://user@pos.example", "an origin has no path, query or user"},
             {"https://*.example", "the host may hold only letters, digits, '-' and '.'"},
             {"https://pos example", "the host may hold only letters, digits, '-' and '.'"},
             {"https://pos.example:0", "the port must be a number from 1 to 65535"},
             {"https://pos.example:65536", "the port must be a number from 1 to 65535"},
             {"https://pos.example:", "the port must be a number from 1 to 65535"},
         }) {
        auto got = normalise_origin(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), "Not an origin: '" + text + "' (" + why + ")");
    }
}

TEST(BrowserAccessOrigin, PrecedenceOfTheFourPolicies) {
    const std::string o = "https://pos.example";
    const std::vector<std::string> has{o}, none{"https://other.example"}, all{"*"};
    struct Case {
        EffectiveLists lists;
        bool granted;
    };
    // The lists stand in the order newer block, newer allow, older block, older allow. The newer
    // pair is judged first and a block beats an allow within a pair; the older pair counts only
    // when the newer names no match. "*" matches any origin, and an entry with a trailing slash
    // still matches the origin without it.
    for (const auto& [lists, granted] : std::vector<Case>{
             {{{}, {}, {}, {}}, false},
             {{{}, has, {}, {}}, true},
             {{{}, {}, {}, has}, true},
             {{{}, none, {}, has}, true},  // the older policy still grants what the newer does not name
             {{has, has, {}, has}, false},
             {{{}, has, has, {}}, true},  // a loopback grant outranks the older block
             {{{}, {}, has, has}, false},
             {{all, has, {}, {}}, false},
             {{{}, {"https://pos.example/"}, {}, {}}, true},
         }) {
        EXPECT_EQ(loopback_granted(lists, o), granted);
    }
}

class PolicyFolders : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvel-policies-XXXXXX").string();
        // mkdtemp writes the unique suffix over the six X's in place, so pattern has to be a
        // writable string and not a temporary.
        root = mkdtemp(pattern.data());
        fs::create_directories(root / "etc/opt");  // as on every system; the browsers' folders below it are not
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path chromium() const { return root / "etc/chromium/policies/managed"; }
    // Replaces the whole file. The stream is a temporary that closes at the end of its statement,
    // so the text is on disk before the next call reads it.
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    static std::string read(const fs::path& file) {
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        return text.str();
    }
    // Maps each path below root to its contents, with "/" for a folder. Two equal maps therefore
    // mean the same files, the same text and no folder added or left over; permissions and times
    // are not compared.
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            files[entry.path().lexically_relative(root).string()] = entry.is_regular_file() ? read(entry.path()) : "/";
        }
        return files;
    }

    fs::path root;
};

TEST_F(PolicyFolders, OurFileCarriesTheShopsListsAndRemovalRestoresTheTree) {
    write(chromium() / "00-shop.json", R"({"LoopbackNetworkAllowedForUrls": ["https://a.shop"], "Other": 1})");
    write(chromium() / "50-shop.json", R"({"LoopbackNetworkAllowedForUrls": ["https://b.shop"]})");
    write(chromium() / ".hidden.json", R"({"LocalNetworkAllowedForUrls": ["https://hidden.shop"]})");
    // A file that does not parse must neither fail the call nor lose its place: allow_in still
    // succeeds, and the final tree comparison expects it untouched.
    write(chromium() / "broken.json", "{");
    auto before = tree();

    ASSERT_TRUE(allow_in(root, "https://pos.example"));
    // The second call has to extend our own file without counting it as a shop file, or b.shop and
    // the first origin would appear twice.
    ASSERT_TRUE(allow_in(root, "https://second.example"));
    // The last shop file in name order is the one the browser uses (hidden files count, as
    // Chromium reads them): its list, then ours.
    EXPECT_EQ(read(chromium() / k_policy_file_name), R"({
  "LoopbackNetworkAllowedForUrls": [
    "https://b.shop",
    "https://pos.example",
    "https://second.example"
  ],
  "LocalNetworkAllowedForUrls": [
    "https://hidden.shop",
    "https://pos.example",
    "https://second.example"
  ],
  "LocalNetworkAccessAllowedForUrls": [
    "https://pos.example",
    "https://second.example"
  ]
}
)");
    // The mask keeps the nine read, write and execute bits, so this expects mode 0644: others can
    // read the policy, only the owner can change it.
    EXPECT_EQ(fs::status(chromium() / k_policy_file_name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    auto states = status_in(root, "https://pos.example");
    ASSERT_TRUE(states);
    ASSERT_EQ(states->size(), 3u);
    EXPECT_TRUE((*states)[0].in_place);
    EXPECT_EQ((*states)[0].note, "");

    // The shop changes its list: ours still grants, and status says the copy is old.
    write(chromium() / "50-shop.json", R"({"LoopbackNetworkAllowedForUrls": ["https://c.shop"]})");
    states = status_in(root, "https://pos.example");
    EXPECT_TRUE((*states)[0].in_place);
    EXPECT_EQ((*states)[0].note, "the shop's lists changed since; run allow again to carry them");
    // Puts back the text that was there when before was taken; otherwise the last comparison would
    // fail on this file instead of on ours.
    write(chromium() / "50-shop.json", R"({"LoopbackNetworkAllowedForUrls": ["https://b.shop"]})");

    ASSERT_TRUE(remove_in(root, "https://pos.example"));
    EXPECT_EQ(read(chromium() / k_policy_file_name).find("https://pos.example"), std::string::npos);
    // Removing the first origin left the file in place for the second. With the last one gone, the
    // file itself has to go.
    ASSERT_TRUE(remove_in(root, "https://second.example"));
    EXPECT_EQ(tree(), before);
}

TEST_F(PolicyFolders, RemoveWithoutAllowChangesNothingAndStatusNamesAShopGrant) {
    write(chromium() / "shop.json", R"({"LocalNetworkAccessAllowedForUrls": ["https://pos.example"]})");
    auto before = tree();
    // With no file of ours there is nothing to remove, which counts as success. The shop's own
    // grant stays, even though it names the same origin.
    ASSERT_TRUE(remove_in(root, "https://pos.example"));
    EXPECT_EQ(tree(), before);
    auto states = status_in(root, "https://pos.example");
    ASSERT_TRUE(states);
    EXPECT_TRUE((*states)[0].in_place);
    EXPECT_EQ((*states)[0].note, "granted by shop.json");
    EXPECT_EQ((*states)[0].location, chromium().string());
    EXPECT_FALSE((*states)[1].in_place);
}

TEST_F(PolicyFolders, AShopBlockDecides) {
    ASSERT_TRUE(allow_in(root, "https://pos.example"));
    // Our file still lists the origin, but a block in the same policy pair outranks it, so status
    // must look at the combined lists and not just at our file.
    write(chromium() / "block.json", R"({"LoopbackNetworkBlockedForUrls": ["*"]})");
    auto states = status_in(root, "https://pos.example");
    ASSERT_TRUE(states);
    EXPECT_FALSE((*states)[0].in_place);
    EXPECT_EQ((*states)[0].note, "block.json blocks it in LoopbackNetworkBlockedForUrls");
}

TEST_F(PolicyFolders, AFolderThatCannotBeWrittenIsReported) {
    // A regular file stands where a folder is needed, so creating "policies" below it fails, and
    // the error names that folder rather than the deeper "managed".
    write(root / "etc/chromium", "a file where the folder should be");
    auto result = allow_in(root, "https://pos.example");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Browser access not allowed: Cannot create " + (root / "etc/chromium/policies").string() +
                                  ": Not a directory");
}

}  // namespace
}  // namespace korvel::commands::browser_access
