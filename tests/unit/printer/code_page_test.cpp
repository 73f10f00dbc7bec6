// Code pages: names and ESC t numbers, the characters a page lacks, and bytes that
// must never reach the printer as commands. Expected page bytes were taken from
// Python's codecs, not from the program's own conversion.
#include "printer/code_page.hpp"

#include "code_page_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvel::printer {
namespace {

// Wine has no code page 858 and only the 1987 table of ISO-8859-7 (no euro sign), where Windows has
// both: under Wine their cases are left out.
bool system_lacks(std::string_view name) {
#ifdef _WIN32
    if (name == "CP858") return !IsValidCodePage(858);
    if (name == "ISO-8859-7") {
        char byte = 0;
        BOOL used_default = FALSE;
        int n = WideCharToMultiByte(28597, WC_NO_BEST_FIT_CHARS, L"\u20ac", 1, &byte, 1, nullptr, &used_default);
        return n != 1 || used_default;
    }
    return false;
#else
    (void)name;
    return false;
#endif
}

const CodePage& page(std::string_view name) {
    const auto* found = find_code_page(name);
    EXPECT_NE(found, nullptr) << name;
    return found ? *found : code_pages().front();
}

TEST(CodePageNames, AnyLetterCaseGivesTheCanonicalSpelling) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"utf-8", "utf-8"}, {"UTF-8", "utf-8"},           {"cp858", "CP858"},
        {"CP858", "CP858"}, {"Cp1252", "CP1252"},         {"iso-8859-15", "ISO-8859-15"},
        {"cP437", "CP437"}, {"ISO-8859-2", "ISO-8859-2"},
    };
    for (auto [given, canonical] : cases) EXPECT_EQ(canonical_encoding(given).value_or("refused"), canonical) << given;
}

TEST(CodePageNames, AnUnknownNameIsRefusedWithTheList) {
    for (std::string_view bad : {"klingon", "", "cp 437", "CP8580", " utf-8", "latin1", "utf-16"}) {
        auto refused = canonical_encoding(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().starts_with("Unknown encoding '" + std::string(bad) + "': use one of utf-8, "))
            << refused.error();
        for (const auto& name : encoding_names()) EXPECT_NE(refused.error().find(name), std::string::npos) << name;
    }
    EXPECT_EQ(encoding_names().front(), "utf-8");
}

TEST(CodePageNames, EpsonNumbersAndTheOverride) {
    const std::pair<std::string_view, int> epson[] = {
        {"CP437", 0},   {"CP850", 2},       {"CP860", 3},   {"CP863", 4},       {"CP865", 5},        {"CP857", 13},
        {"CP737", 14},  {"ISO-8859-7", 15}, {"CP1252", 16}, {"CP866", 17},      {"CP852", 18},       {"CP858", 19},
        {"CP775", 33},  {"CP855", 34},      {"CP861", 35},  {"ISO-8859-2", 39}, {"ISO-8859-15", 40}, {"CP1250", 45},
        {"CP1251", 46}, {"CP1253", 47},     {"CP1254", 48}, {"CP1257", 51},
    };
    for (auto [name, number] : epson) {
        auto own = text_encoding(name, std::nullopt);
        ASSERT_NE(own.page, nullptr) << name;
        EXPECT_EQ(own.page->name, name);
        EXPECT_EQ(own.number, number) << name;
        EXPECT_EQ(text_encoding(name, 7).number, 7) << name;
    }
    EXPECT_EQ(encoding_names().size(), std::size(epson) + 1) << "every page listed has its number checked";
    // utf-8, and a name this build does not know (a newer build's page), print as utf-8.
    for (std::string_view name : {"utf-8", "CP999", ""}) EXPECT_EQ(text_encoding(name, 5).page, nullptr) << name;
}

struct Case {
    std::string_view page;
    std::string_view text;
    std::string_view bytes;
};

TEST(CodePageText, PageCharactersThenPlainFormsThenQuestionMarks) {
    const Case cases[] = {
        // In the page.
        {"CP437", "Café Müller", "Caf\x82 M\x81ller"},
        {"CP852", "Łódź",
         "\x9d\xa2"
         "d\xab"},
        {"CP866", "Москва", "\x8c\xae\xe1\xaa\xa2\xa0"},
        {"CP1251", "Москва", "\xcc\xee\xf1\xea\xe2\xe0"},
        {"CP1253", "Ελλάδα", "\xc5\xeb\xeb\xdc\xe4\xe1"},
        {"CP858", "€", "\xd5"},
        {"CP1252", "€ Œ", "\x80 \x8c"},
        {"ISO-8859-15", "€", "\xa4"},
        {"CP437", "ß Æ", "\xe1 \x92"},
        // Accents stripped, then the letters and signs that have no decomposition.
        {"CP437", "Łódź",
         "L\xa2"
         "dz"},
        {"CP437", "€ 5", "EUR 5"},
        {"CP850", "5€", "5EUR"},
        {"CP866", "Straße", "Strasse"},
        {"CP437", "Øre Đakovo Œuvre Æsir", "Ore Dakovo OEuvre \x92sir"},
        {"CP866", "ø đ œ æ ł", "o d oe ae l"},
        {"CP437", "Ğüneş Čapek Ňa", "G\x81nes Capek Na"},
        {"CP437", "“Hi” ‘x’ „y“ a–b—c … ‐", "\"Hi\" 'x' \"y\" a-b-c ... -"},
        {"CP866", "«Ок»", "<<\x8e\xaa>>"},
        {"CP437", "ﬁne Ａ ½", "fine A \xab"},
        // Only then "?": one per character that has no plain form at all.
        {"CP437", "Ελλάδα", "???\xe0\xeb\xe0"},
        {"CP437", "Москва", "??????"},
        {"CP1252", "한국 😀", "?? ?"},
        // Decomposed input is composed first; lone marks and invisible characters print nothing.
        {"CP437", "Cafe\u0301", "Caf\x82"},
        {"CP866", "Cafe\u0301", "Cafe"},
        {"CP437", "a\u0301\u0301b \u0301", "\xa0\x62 "},
        {"CP437", "a\u200Db\uFE0Fc\u00AD", "abc"},
        // Control characters, C1 included, are spaces; malformed UTF-8 is "?" per byte.
        {"CP437",
         "a\x1b"
         "b\x7f"
         "c\u0085d\u009b",
         "a b c d "},
        {"ISO-8859-15", "\u0080\u009f", "  "},
        {"CP1252",
         "a\xff\xfe"
         "b\xc3",
         "a??b?"},
        {"CP437", "", ""},
    };
    for (const auto& c : cases) {
        if (system_lacks(c.page)) continue;
        EXPECT_EQ(encode_text(page(c.page), c.text), c.bytes) << c.page << ": " << c.text;
    }
}

// Every character of every page, as Python's codecs have it, is printed as its byte.
TEST(CodePageText, EveryCharacterOfEveryPage) {
    std::vector<std::string_view> covered;
    for (const auto& fixture : testing::k_page_fixtures) {
        const auto* p = find_code_page(fixture.page);
        ASSERT_NE(p, nullptr) << fixture.page;
        EXPECT_GT(fixture.bytes.size(), 90u) << fixture.page;
        if (!system_lacks(fixture.page)) EXPECT_EQ(encode_text(*p, fixture.utf8), fixture.bytes) << fixture.page;
        covered.push_back(p->name);
    }
    for (const auto& p : code_pages()) {
        EXPECT_NE(std::ranges::find(covered, p.name), covered.end()) << p.name << " has no fixture";
    }
}

TEST(CodePageText, PlainFormsOfLettersWithoutDecomposition) {
    const std::pair<char32_t, std::string_view> forms[] = {
        {U'€', "EUR"}, {U'ß', "ss"}, {U'Ł', "L"},  {U'ł', "l"},  {U'Ø', "O"},  {U'ø', "o"},   {U'Đ', "D"},
        {U'đ', "d"},   {U'Æ', "AE"}, {U'æ', "ae"}, {U'Œ', "OE"}, {U'œ', "oe"}, {U'‘', "'"},   {U'’', "'"},
        {U'“', "\""},  {U'”', "\""}, {U'„', "\""}, {U'–', "-"},  {U'—', "-"},  {U'…', "..."},
    };
    for (auto [c, form] : forms) EXPECT_EQ(plain_form(c).value_or("none"), form) << static_cast<uint32_t>(c);
    EXPECT_EQ(plain_form(U'é'), std::nullopt) << "accented letters decompose instead";
}

// A page the system cannot convert to still prints every text, in plain forms only.
TEST(CodePageText, APageTheSystemLacksPrintsPlainForms) {
    const CodePage missing{"CP0", 0, "NO-SUCH-CHARSET", 0};
    EXPECT_EQ(encode_text(missing, "Łódź € Café Москва"), "Lodz EUR Cafe ??????");
    charset::PageConverter converter("NO-SUCH-CHARSET");
    EXPECT_EQ(converter.convert(U'é'), std::nullopt);
    EXPECT_EQ(converter.convert(U'é'), std::nullopt) << "still closed on the second try";
}

TEST(CodePageText, ColumnsAreTheBytesAppended) {
    CodePageEncoder encoder(page("CP437"));
    std::string out = "x";
    EXPECT_EQ(encoder.append("€ Łódź", out), 8u);
    EXPECT_EQ(out,
              "xEUR L\xa2"
              "dz");
}

// Every character, whatever the page, prints as printable bytes (or nothing): no
// request text can become ESC, GS, DLE or any other command.
TEST(CodePageText, NoCharacterBecomesAControlByte) {
    // The alphabets, punctuation and symbols, the compatibility forms and the emoji.
    const std::pair<char32_t, char32_t> ranges[] = {{0x20, 0x3400}, {0xF900, 0x10000}, {0x1F000, 0x1FB00}};
    for (const auto& p : code_pages()) {
        CodePageEncoder encoder(p);
        std::string out;
        for (auto [from, to] : ranges)
            for (char32_t c = from; c < to; ++c) {
                char utf8[4];
                size_t n = 0;
                if (c < 0x80) {
                    utf8[n++] = static_cast<char>(c);
                } else if (c < 0x800) {
                    utf8[n++] = static_cast<char>(0xC0 | (c >> 6));
                    utf8[n++] = static_cast<char>(0x80 | (c & 0x3F));
                } else if (c < 0x10000) {
                    utf8[n++] = static_cast<char>(0xE0 | (c >> 12));
                    utf8[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    utf8[n++] = static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    utf8[n++] = static_cast<char>(0xF0 | (c >> 18));
                    utf8[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    utf8[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    utf8[n++] = static_cast<char>(0x80 | (c & 0x3F));
                }
                out.clear();
                encoder.append(std::string_view(utf8, n), out);
                for (unsigned char b : out) {
                    ASSERT_TRUE(b >= 0x20 && b != 0x7F) << p.name << " U+" << std::hex << static_cast<uint32_t>(c);
                }
            }
    }
}

TEST(CodePageText, TheSameBytesWhateverTheLocale) {
    const std::string_view text = "Café Müller Łódź Ελλάδα Москва € “x” Straße İI ıi";
    std::vector<std::string> seen;
    for (const char* locale : {"C", "C.UTF-8", "POSIX"}) {
        if (!std::setlocale(LC_ALL, locale)) continue;
        std::string all;
        for (const auto& p : code_pages())
            all += encode_text(p, text) + "|" + canonical_encoding("iso-8859-15").value();
        seen.push_back(all);
    }
    std::setlocale(LC_ALL, "C");
    ASSERT_FALSE(seen.empty());
    for (const auto& other : seen) EXPECT_EQ(other, seen.front());
}

}  // namespace
}  // namespace korvel::printer
