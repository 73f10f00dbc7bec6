/*
 * Checks the functions that turn what is known of a printer into values and texts: an id string
 * into maker and model, a found printer into its label, a stored type and address into a target,
 * words into serial settings, and raw bytes into status answers. No printer needs to be there,
 * since the addresses are handled as text. The tests share no state, and the first two walk
 * tables, so a new spelling is one more row.
 */
#include "printer/device.hpp"

#include <gtest/gtest.h>

namespace korvel::printer {
namespace {

// Keys match without regard to case or surrounding spaces, and the first key for a value wins:
// MFG:A before MANUFACTURER:B gives A. A key without a colon, like the last MDL, leaves its value
// empty.
TEST(DeviceId, MakerAndModelUnderShortAndLongKeys) {
    struct Case {
        const char* id;
        const char* maker;
        const char* model;
    };
    const Case cases[] = {
        {"MFG:EPSON;CMD:ESC/POS;MDL:TM-T20III;CLS:PRINTER;", "EPSON", "TM-T20III"},
        {"MANUFACTURER:Star Micronics;COMMAND SET:STAR;MODEL:TSP143IIIU;", "Star Micronics", "TSP143IIIU"},
        {" mfg : Citizen ; mdl : CT-S310II ", "Citizen", "CT-S310II"},
        {"CMD:ESC/POS;", "", ""},
        {"", "", ""},
        {"MFG:A;MANUFACTURER:B;MDL", "A", ""},
    };
    for (const auto& c : cases) {
        auto id = parse_device_id(c.id);
        EXPECT_EQ(id.maker, c.maker) << c.id;
        EXPECT_EQ(id.model, c.model) << c.id;
    }
}

// BIXOLON SRP-350III does not get its maker twice, while Star TSP143 begins with a part of Star
// Micronics and so still gets the whole maker in front. With neither maker nor model the label is
// made from the address.
TEST(PrinterLabel, AsACashierReadsIt) {
    struct Case {
        ConnectionType type;
        const char* address;
        const char* maker;
        const char* model;
        const char* label;
    };
    const Case cases[] = {
        {ConnectionType::usb, "/dev/usb/lp0", "EPSON", "TM-T20III", "Epson TM-T20III on USB"},
        {ConnectionType::usb, "/dev/usb/lp0", "Star Micronics", "Star TSP143", "Star Micronics Star TSP143 on USB"},
        {ConnectionType::usb, "/dev/usb/lp1", "BIXOLON", "BIXOLON SRP-350III", "Bixolon SRP-350III on USB"},
        {ConnectionType::usb, "/dev/usb/lp2", "HP", "", "HP on USB"},
        {ConnectionType::usb, "/dev/usb/lp3", "", "", "USB printer /dev/usb/lp3"},
        {ConnectionType::serial, "/dev/ttyUSB0", "", "", "Serial port /dev/ttyUSB0"},
        {ConnectionType::serial, "COM3", "", "", "Serial port COM3"},
        {ConnectionType::windows, "EPSON TM-T20III Receipt", "", "", "EPSON TM-T20III Receipt (Windows printer)"},
    };
    for (const auto& c : cases) {
        FoundPrinter found;
        found.type = c.type;
        found.address = c.address;
        found.maker = c.maker;
        found.model = c.model;
        EXPECT_EQ(printer_label(found), c.label);
    }
}

TEST(PrinterTarget, TheStoredTypeDecidesAndUnknownTypesAreTheNetwork) {
    SerialLine line{19200, Flow::rts_cts};
    auto serial = printer_target("serial", "/dev/ttyS0", line);
    EXPECT_EQ(serial.type, ConnectionType::serial);
    EXPECT_EQ(serial.serial, line);
    EXPECT_EQ(target_name(serial), "/dev/ttyS0");
    // The line belongs to serial ports only.
    EXPECT_EQ(printer_target("usb", "/dev/usb/lp0", line).serial, SerialLine{});
    // An unknown type becomes network, and the name then gains port 9100, as the address gives
    // none.
    auto legacy = printer_target("bluetooth", "192.168.1.50");
    EXPECT_EQ(legacy.type, ConnectionType::network);
    EXPECT_EQ(target_name(legacy), "192.168.1.50:9100");
}

TEST(SerialWords, OnlyTheOfferedValues) {
    for (auto baud : {9600u, 19200u, 38400u, 57600u, 115200u}) EXPECT_TRUE(is_baud_rate(baud));
    for (auto baud : {0u, 1200u, 14400u, 230400u}) EXPECT_FALSE(is_baud_rate(baud));
    for (auto flow : {Flow::none, Flow::rts_cts, Flow::xon_xoff}) EXPECT_EQ(parse_flow(flow_name(flow)), flow);
    EXPECT_FALSE(parse_flow("RTS-CTS"));
    EXPECT_FALSE(parse_flow("hardware"));
    for (auto type : {ConnectionType::network, ConnectionType::usb, ConnectionType::serial, ConnectionType::windows}) {
        EXPECT_EQ(parse_connection_type(connection_type_name(type)), type);
    }
    EXPECT_FALSE(parse_connection_type("Network"));
}

TEST(StatusAnswers, TakesTheAnswersInOrderAndPassesOverOtherBytes) {
    StatusAnswers answers;
    // The length is given because the text begins with a zero byte, which would otherwise end it.
    answers.take(std::string_view("\x00\x12\xff", 3));
    EXPECT_FALSE(answers.complete());
    // 0x12 was taken above, so 0x16 and 0x7e fill the other two places; the last 0x12 comes too
    // late and changes nothing.
    answers.take("\x16\x7e\x12");
    ASSERT_TRUE(answers.complete());
    EXPECT_EQ(answers.status.printer, 0x12);
    EXPECT_EQ(answers.status.offline_cause, 0x16);
    EXPECT_EQ(answers.status.paper, 0x7e);
}

}  // namespace
}  // namespace korvel::printer
