// The receipt settings in table settings: the defaults of a database without them, a
// round trip of every value, a damaged value leaving only its own default.
#include "database/receipt_store.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

namespace korvel::db {
namespace {

// The order of the members matters: home comes first so that the temporary folders are in place
// when db opens its file, and db is released before home.
struct ReceiptStore : testing::Test {
    TempHome home;
    DbHandle db = [] {
        auto connection = open_database();
        EXPECT_TRUE(connection) << connection.error();
        return std::make_shared<Database>(std::move(*connection));
    }();

    printer::ReceiptSettings load() {
        return db->with_connection([](Connection& c) { return load_receipt_settings(c); }).value();
    }
    std::optional<std::string> image() {
        return db->with_connection([](Connection& c) { return load_logo_image(c); }).value();
    }
    // Writes one raw row past save_receipt_settings, which lets a test store text that a normal
    // save might not produce.
    void set(std::string_view key, std::string_view value) {
        ASSERT_TRUE(db->with_connection([&](Connection& c) { return upsert_setting(c, key, value); }).value());
    }
};

TEST_F(ReceiptStore, NothingStoredIsTheDefaults) {
    EXPECT_TRUE(load().same_as(printer::ReceiptSettings{}));
    EXPECT_EQ(image(), std::nullopt);
}

TEST_F(ReceiptStore, EveryValueComesBack) {
    printer::ReceiptSettings settings;
    settings.money = {3, ',', printer::Thousands::apostrophe, " CHF", printer::CurrencyPosition::after};
    settings.columns = 42;
    settings.wrap = true;
    settings.header = {"12 Main St", "", "VAT 1"};
    settings.footer = {"Thanks"};
    settings.logo_width = 200;
    settings.logo_dither = printer::Dither::threshold;
    settings.logo =
        std::make_shared<const printer::LogoRaster>(printer::LogoRaster{2, 2, std::string("\x00\xFF\x80\x01", 4)});
    // The length is given because the bytes hold a NUL: built from the literal alone, the string
    // would end after the fourth byte. The image is passed beside the settings and is stored apart
    // from the logo raster.
    ASSERT_TRUE(save_receipt_settings(db, settings, std::string("\x89PNG\0image", 10)));
    EXPECT_TRUE(load().same_as(settings));
    EXPECT_EQ(image(), std::string("\x89PNG\0image", 10));

    // Absent keeps the image; empty removes it.
    settings.logo = nullptr;
    ASSERT_TRUE(save_receipt_settings(db, settings, std::nullopt));
    EXPECT_EQ(image(), std::string("\x89PNG\0image", 10));
    ASSERT_TRUE(save_receipt_settings(db, settings, std::string()));
    EXPECT_EQ(image(), std::nullopt);
    EXPECT_TRUE(load().same_as(settings));
}

TEST_F(ReceiptStore, ADamagedValueLeavesItsOwnDefault) {
    set("receipt.decimals", "2");
    set("receipt.currency", "$");
    set("receipt.columns", "7");
    set("receipt.wrap", "yes");
    set("receipt.logo", "3 2 AAAA");  // 3 bytes a row, 2 rows: 6 bytes, but 3 given
    set("receipt.header",
        "a\x01"
        "b\nc\nd\ne\nf\ng");
    // Each row is judged alone, so the valid decimals and currency survive beside the bad ones. In
    // the header the control character becomes a space, and of the six lines the last, "g", is
    // dropped. The literal is split after \x01 because the "b" would otherwise be read as another
    // hex digit.
    auto settings = load();
    EXPECT_EQ(settings.money.decimals, 2);
    EXPECT_EQ(settings.money.currency, "$");
    EXPECT_EQ(settings.columns, std::nullopt);
    EXPECT_FALSE(settings.wrap);
    EXPECT_EQ(settings.logo, nullptr);
    EXPECT_EQ(settings.header, (std::vector<std::string>{"a b", "c", "d", "e", "f"}));
}

}  // namespace
}  // namespace korvel::db
