// Modbus TCP against RTU, as tables of frames in hex.
#include <gtest/gtest.h>

#include "net/Mbap.h"
#include "support/frames.h"

using testing_support::hex;
using qnet::Adu;
using qnet::AduCutter;

TEST(Mbap, RtuFramesBecomeModbusTcpWithTheCrcStripped) {
    // The length field counts the unit id and the PDU: 8 RTU bytes less 2 of CRC give 00 06. The
    // transaction id goes high byte first, so 0xBEEF becomes BE EF.
    const struct {
        const char* rtu;
        std::uint16_t transaction;
        const char* mbap;
    } cases[] = {
        {"02 03 00 00 00 01 84 39", 1, "00 01 00 00 00 06 02 03 00 00 00 01"},
        {"02 06 00 09 01 68 59 85", 0xBEEF, "BE EF 00 00 00 06 02 06 00 09 01 68"},
        {"02 03 02 00 FD 3D C5", 0xFFFF, "FF FF 00 00 00 05 02 03 02 00 FD"},
    };
    for (const auto& c : cases) {
        const auto frame = hex(c.rtu);
        const auto adu = qnet::from_rtu(frame.data(), frame.size(), c.transaction);
        ASSERT_TRUE(adu.has_value()) << c.rtu;
        // The inner hex() parses the text and the outer one prints it again, so both sides have
        // the same spacing.
        EXPECT_EQ(hex(qnet::encode(*adu)), hex(hex(c.mbap))) << c.rtu;
        // And back: the CRC rebuilt is the one the frame had.
        EXPECT_EQ(hex(qnet::to_rtu(*adu)), hex(frame)) << c.rtu;
    }
}

TEST(Mbap, FramesThatAreNoRtuFrameAreNotConverted) {
    // In turn: a CRC wrong in its last byte, a CRC with its two bytes swapped, a frame too short,
    // and no bytes at all.
    for (const char* rtu : {"02 03 00 00 00 01 84 38", "02 03 00 00 00 01 39 84", "02 03 84", ""}) {
        const auto frame = hex(rtu);
        EXPECT_FALSE(qnet::from_rtu(frame.data(), frame.size(), 1).has_value()) << rtu;
    }
    // One byte more than the 256 an RTU frame may have.
    std::vector<std::uint8_t> huge(257, 0);
    EXPECT_FALSE(qnet::from_rtu(huge.data(), huge.size(), 1).has_value());
}

TEST(Mbap, ARepliesCrcIsRebuiltWithItsUnitIdAsTheAddress) {
    Adu adu;
    // The PDU holds no address; to_rtu() puts the unit id in front and computes the CRC over both.
    adu.unit = 5;
    adu.pdu = hex("03 02 00 FD");
    EXPECT_EQ(hex(qnet::to_rtu(adu)), "05 03 02 00 FD 88 05");
    adu.unit = 2;
    adu.pdu = hex("83 02");
    EXPECT_EQ(hex(qnet::to_rtu(adu)), "02 83 02 30 F1");
}

TEST(Mbap, APdusLengthMustBeTheOneItsFunctionGives) {
    // The lengths in the messages include the unit id, as in the MBAP header. For 03 02 00 FD that
    // is 1 + 4 = 5, and two spare bytes make it 7. An exception reply has 128 added to its
    // function, so 83 is reported as 131.
    const struct {
        const char* pdu;
        const char* fault;
    } cases[] = {
        {"03 02 00 FD", ""},
        {"04 04 00 FD 01 C8", ""},
        {"83 02", ""},
        {"06 00 09 01 68", ""},
        {"10 00 09 00 02", ""},
        {"2B 0E 01", ""},  // a function whose length is not known here goes as it is
        {"03 02 00 FD 00 00", "length 7 where function 3 gives 5"},
        {"03 04 00 FD", "length 5 where function 3 gives 7"},
        {"83 02 00", "length 4 where function 131 gives 3"},
        {"06 00 09 01", "length 5 where function 6 gives 6"},
        {"03", "function 3 without its byte count"},
        {"", "no function code"},
    };
    for (const auto& c : cases) EXPECT_EQ(qnet::pdu_length_fault(hex(c.pdu)), c.fault) << c.pdu;
}

TEST(Mbap, TheCutterFindsFramesHoweverTheStreamIsSplit) {
    const auto stream = hex("00 01 00 00 00 05 02 03 02 00 FD  00 02 00 00 00 03 02 83 02");
    // Every split of the two frames into two pieces gives the same two frames.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        AduCutter cutter;
        std::vector<Adu> got;
        Adu adu;
        std::string fault;
        for (auto piece : {std::make_pair(std::size_t{0}, cut), std::make_pair(cut, stream.size())}) {
            // One piece may complete no frame, one or both, so next() is called until it gives
            // something other than a frame.
            cutter.bytes(stream.data() + piece.first, piece.second - piece.first);
            while (cutter.next(adu, fault) == AduCutter::Cut::Frame) got.push_back(adu);
        }
        ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(got[0].transaction, 1);
        EXPECT_EQ(got[0].unit, 2);
        EXPECT_EQ(hex(got[0].pdu), "03 02 00 FD");
        EXPECT_EQ(got[1].transaction, 2);
        EXPECT_EQ(hex(got[1].pdu), "83 02");
        EXPECT_EQ(cutter.held(), 0u);
    }
}

TEST(Mbap, ALengthNoFrameCanHaveIsGarbage) {
    // A length covers the unit id and at least a function code, so 0 and 1 are too small; 254 is
    // the most, and 255 is one too many.
    const struct {
        const char* bytes;
        const char* fault;
    } cases[] = {
        {"00 01 00 00 00 00 02", "MBAP length 0"},
        {"00 01 00 00 00 01 02", "MBAP length 1"},
        {"00 01 00 00 00 FF 02", "MBAP length 255"},
        {"FF FF FF FF FF FF FF FF", "MBAP length 65535"},
    };
    for (const auto& c : cases) {
        AduCutter cutter;
        const auto b = hex(c.bytes);
        cutter.bytes(b.data(), b.size());
        Adu adu;
        std::string fault;
        EXPECT_EQ(cutter.next(adu, fault), AduCutter::Cut::Garbage) << c.bytes;
        EXPECT_EQ(fault, c.fault);
        // Garbage also empties the cutter, since nothing in the stream marks where the next frame
        // would start.
        EXPECT_EQ(cutter.held(), 0u);
    }
    // The longest frame a length allows is still one.
    AduCutter cutter;
    std::vector<std::uint8_t> longest = hex("00 09 00 00 00 FE 02 2B");
    // FE is 254: 6 bytes up to and including the length field, then the unit id and a PDU of 253.
    longest.resize(6 + 254, 0);
    cutter.bytes(longest.data(), longest.size());
    Adu adu;
    std::string fault;
    EXPECT_EQ(cutter.next(adu, fault), AduCutter::Cut::Frame);
    EXPECT_EQ(adu.pdu.size(), 253u);
}
