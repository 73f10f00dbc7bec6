// The embedded page and its policy: the hash the build computed is the hash of the
// script that is served, the nonce is fresh on every serve and matches the policy.
#include "shell/assets.hpp"
#include "shell/page.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

namespace korvel::shell {
namespace {

// Hashes the bytes and writes the digest as padded Base64, the form a policy's sha256 source uses.
// The 32 bytes become 44 characters; the length macro counts the closing zero too, so the array
// can be returned as a C string.
std::string sha256_base64(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// The configured maker's domains, one space between them.
std::string makers() {
    std::string out;
    // The local keeps the sources alive for the whole loop. The index below picks the third
    // directive, so reordering the base policy changes what this returns.
    auto policy = config::base_policy();
    for (const auto& d : policy[2].sources) {
        if (d.starts_with("https://")) out += (out.empty() ? "" : " ") + d;
    }
    return out;
}

// Returns the source list of one directive. The name must stand at the start of the policy or
// after "; ", and the list runs to the next semicolon.
std::string directive(const std::string& policy, const std::string& name) {
    std::smatch m;
    // ASSERT macros need a void function, hence EXPECT. After a failed search the match is empty,
    // so the caller gets empty text to compare.
    EXPECT_TRUE(std::regex_search(policy, m, std::regex("(?:^|; )" + name + " ([^;]*)"))) << name;
    return m.size() > 1 ? m[1].str() : "";
}

TEST(Page, TheBuildHashesTheScriptThatIsServed) {
    auto page = serve_page("/index.html", "192.168.1.20");
    ASSERT_TRUE(page);
    auto begin = page->body.find("<script>");
    auto end = page->body.find("</script>");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // Takes exactly the text between the tags; 8 is the length of the opening tag. A browser
    // hashes the same bytes, so one extra space here would already give another hash.
    auto script = std::string_view(page->body).substr(begin + 8, end - begin - 8);
    EXPECT_EQ(sha256_base64(script), assets::script_sha256);
    EXPECT_EQ(directive(page->content_security_policy, "script-src"),
              "'self' 'unsafe-inline' 'sha256-" + std::string(assets::script_sha256) + "'");
}

TEST(Page, EveryServeCarriesAFreshNonceThatThePolicyNames) {
    auto first = serve_page("/", "192.168.1.20");
    auto second = serve_page("/", "192.168.1.20");
    ASSERT_TRUE(first && second);
    std::smatch m1, m2;
    std::regex nonce(R"re(<style nonce="([A-Za-z0-9+/=]+)">)re");
    ASSERT_TRUE(std::regex_search(first->body, m1, nonce));
    ASSERT_TRUE(std::regex_search(second->body, m2, nonce));
    EXPECT_NE(m1[1].str(), m2[1].str());
    // Base64 text of 24 characters holds 16 to 18 bytes.
    EXPECT_EQ(m1[1].str().size(), 24u);
    // A token left in the body would be a place where the nonce was not put in.
    EXPECT_EQ(first->body.find(k_style_nonce_token), std::string::npos);
    EXPECT_EQ(directive(first->content_security_policy, "style-src"),
              "'self' 'unsafe-inline' https://fonts.googleapis.com 'nonce-" + m1[1].str() + "'");
    EXPECT_EQ(first->content_type, "text/html; charset=utf-8");
}

TEST(Page, ThePolicyAdmitsTheQrImageOfTheLanAddress) {
    // The hash and nonce are dummies, since the directives checked here do not contain them. Of
    // these directives only img-src gains the address, as a last source with port 3977. The final
    // check passes text that is no address and expects that source to be left out.
    auto policy = page_policy("hash", "nonce", "192.168.1.20");
    EXPECT_EQ(directive(policy, "img-src"),
              "'self' data: blob: http://localhost:* " + makers() + " http://192.168.1.20:3977");
    EXPECT_EQ(directive(policy, "default-src"),
              "'self' " + makers() + " http://localhost:* korvel://localhost https://korvel.localhost");
    EXPECT_EQ(directive(policy, "connect-src"),
              "'self' http://localhost:* " + makers() + " korvel://localhost https://korvel.localhost");
    EXPECT_EQ(directive(policy, "font-src"), "'self' https://fonts.gstatic.com");
    // Only an address can go into the policy text.
    EXPECT_EQ(directive(page_policy("hash", "nonce", "1.2.3.4; script-src *"), "img-src"),
              "'self' data: blob: http://localhost:* " + makers());
}

TEST(Page, EachPageIsServedWithTheHashOfItsOwnScript) {
    for (const auto& asset : assets::pages) {
        auto page = serve_page(asset.path, "192.168.1.20");
        ASSERT_TRUE(page) << asset.path;
        auto begin = page->body.find("<script>");
        auto end = page->body.find("</script>");
        ASSERT_NE(end, std::string::npos) << asset.path;
        // Compared with this asset's own hash, because a browser would refuse the script if the
        // policy named another page's hash.
        EXPECT_EQ(sha256_base64(std::string_view(page->body).substr(begin + 8, end - begin - 8)), asset.script_sha256);
        EXPECT_EQ(directive(page->content_security_policy, "script-src"),
                  "'self' 'unsafe-inline' 'sha256-" + std::string(asset.script_sha256) + "'");
        EXPECT_EQ(page->body.find(k_style_nonce_token), std::string::npos) << asset.path;
    }
    auto offline = serve_page("/offline.html", "192.168.1.20");
    ASSERT_TRUE(offline);
    EXPECT_NE(offline->body.find("Printing still works"), std::string::npos);
}

// Which page may call which command: the offline page reaches only what it needs.
TEST(Page, TheOfflinePageReachesOnlyItsOwnCommands) {
    struct Case {
        std::string_view page;
        std::string_view command;
        bool allowed;
    };
    // A query or fragment does not change which page it is, but the offline address appearing
    // later inside another URL does not count. The split works both ways: index.html may not call
    // cmd_retry_pos or cmd_get_pos_outage.
    const Case cases[] = {
        {"korvel://localhost/offline.html", "cmd_get_pos_outage", true},
        {"korvel://localhost/offline.html", "cmd_retry_pos", true},
        {"korvel://localhost/offline.html", "cmd_show_status", true},
        {"korvel://localhost/offline.html?x=1#y", "cmd_retry_pos", true},
        {"korvel://localhost/offline.html", "cmd_get_status", false},
        {"korvel://localhost/offline.html", "cmd_set_autostart", false},
        {"korvel://localhost/offline.html", "cmd_pair", false},
        {"korvel://localhost/offline.html", "cmd_show_pos", false},
        {"korvel://localhost/index.html", "cmd_get_status", true},
        {"korvel://localhost/index.html", "cmd_set_autostart", true},
        {"korvel://localhost/index.html", "cmd_retry_pos", false},
        {"korvel://localhost/index.html", "cmd_get_pos_outage", false},
        {"http://localhost:3002/", "cmd_get_status", true},
        {"http://localhost:3002/", "cmd_retry_pos", false},
        {"http://localhost:3002/korvel://localhost/offline.html", "cmd_retry_pos", false},
        {"", "cmd_retry_pos", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_may_call(c.page, c.command), c.allowed) << c.page << " " << c.command;
    }
}

TEST(Page, OtherPathsAreNotServed) {
    // Paths are matched whole and with their leading slash, so near misses, dot segments and the
    // empty path all fail. The plain "/" is served, as the nonce test shows.
    for (auto path : {"/favicon.ico", "/index.htm", "", "/../index.html", "/offline.htm", "offline.html"}) {
        EXPECT_FALSE(serve_page(path, "127.0.0.1")) << path;
    }
}

TEST(Page, TheIconsAreCompiledIn) {
    // Stops the test if the icon is too short, as the next check reads its first 8 bytes, the PNG
    // signature.
    ASSERT_GT(assets::window_icon_png.size(), 8u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(assets::window_icon_png.data()), 8), "\x89PNG\r\n\x1a\n");
}

// The update key is the Base64 of a minisign public key file: a comment line, then the
// key line ("Ed", key id, Ed25519 key: 42 bytes in Base64).
TEST(Config, TheUpdateKeyIsAMinisignPublicKeyFile) {
    using config::update_pubkey;
    // 152 Base64 characters decode to at most 114 bytes, so a buffer as long as the text is large
    // enough.
    ASSERT_EQ(update_pubkey.size(), 152u);
    std::string file(update_pubkey.size(), '\0');
    size_t length = 0;
    // With no ignore list and no end pointer, a character outside the alphabet makes the decode
    // fail instead of ending it early.
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), update_pubkey.data(),
                                update_pubkey.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Cuts off the unused zeros; regex_match has to cover the whole text and would fail on them.
    file.resize(length);
    // The bytes "Ed" encode to text starting with RW; with the 54 characters after it that makes
    // 56, which is 42 bytes.
    EXPECT_TRUE(std::regex_match(file, std::regex("untrusted comment: [^\n]*\nRW[A-Za-z0-9+/]{54}\n"))) << file;
}

}  // namespace
}  // namespace korvel::shell
