// The host's Modbus-RTU master: request frames, reply parsing in pieces, and every way an
// exchange can fail without a single word reaching regs_.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "smd/SPModbus.h"
#include "support/events.h"
#include "support/frames.h"

using namespace testing_support;

namespace {

// A master with a driver that only records what reaches it.
class ProbeMaster : public SPModbus {
public:
    using SPModbus::regs_;

    // What one process_payload call saw. The words are copied because the next reply overwrites
    // regs_.
    struct Payload {
        tab_type tab;
        unsigned count;
        std::vector<std::uint16_t> words;
    };
    std::vector<Payload> payloads;
    // on_error gets no reason, so this can only count failures; the tests learn the reason from
    // the recorded on_error event.
    int errors = 0;

    // Differs from kErrorResult so that the value process() returns tells which handler ran and
    // that its result was passed on unchanged.
    static constexpr int kPayloadResult = 7;
    static constexpr int kErrorResult = 5;

    int process_payload(tab_type tab, unsigned count) override {
        payloads.push_back({tab, count, std::vector<std::uint16_t>(regs_, regs_ + count)});
        return kPayloadResult;
    }
    // Replaces the base version, which prints a message and returns 0.
    int on_error() override {
        ++errors;
        return kErrorResult;
    }
};

// Filler for regs_. None of the replies in these tests carries this word, so a register still
// holding it was not written.
constexpr std::uint16_t kUntouched = 0xBEEF;

// One recorder and one master, wired together. Tests that loop over a table build their own pair
// for each row instead, so that a failed exchange cannot affect the row after it.
struct MasterFixture : ::testing::Test {
    Recorder rec;
    ProbeMaster m;

    MasterFixture() {
        m.Init(rec.controller, 1, Json::Value());
        // Filled after Init, so the filler stands whatever Init does to the registers.
        std::fill(std::begin(m.regs_), std::end(m.regs_), kUntouched);
    }

    // Feeds a writable copy, so callers can pass constants and temporaries. The result is that of
    // process(): a handler's value or kIncomplete.
    int feed(const Bytes& bytes) {
        Bytes copy = bytes;
        return m.process(copy.data(), static_cast<unsigned>(copy.size()));
    }
    int feed(const std::string& hexText) { return feed(hex(hexText)); }

    bool regs_untouched() const {
        return std::all_of(std::begin(m.regs_), std::end(m.regs_), [](std::uint16_t w) { return w == kUntouched; });
    }

    // Hex text makes a mismatch readable in the test output. The recorded frames are left in
    // place.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& f : rec.frames) out.push_back(hex(f));
        return out;
    }
};

// "input" as the table makes reads use function 4 instead of 3. The inner "modbus" object is
// created by the first assignment.
Json::Value modbus_settings(int slave, const char* table) {
    Json::Value s(Json::objectValue);
    s["modbus"]["slave"] = slave;
    s["modbus"]["table"] = table;
    return s;
}

}  // namespace

// --- Requests ---------------------------------------------------------------------------------

TEST_F(MasterFixture, RequestFramesCarrySlaveFunctionAndModbusCrc) {
    struct Row {
        const char* frame;  // what goes on the line, CRC low byte first
        std::function<int(SPModbus&)> issue;
        const char* event;
        // Null means InitSetting is not called and the row runs on the defaults, slave 1 and
        // holding registers.
        Json::Value settings;
    };
    const unsigned short two[] = {7, 8};
    const unsigned short one[] = {0x1234};
    // Fields go out high byte first, the CRC low byte first. In the first FC16 row, 00 05 is the
    // address, 00 02 the quantity, 04 the byte count, then 00 07 and 00 08 the values. The FC6 row
    // for 300 sends it as 01 2C. Several rows sit on the limits: 125 registers, and register
    // 65535.
    const Row rows[] = {
        {"01 03 00 00 00 01 84 0A",  // read 1 register at 0
         [](SPModbus& m) { return m.modbus_read_registers(0, 1); },
         R"({"op":"request","fc":3,"start":0,"count":1})", Json::Value()},
        {"01 03 00 0F 00 04 74 0A",  // read 4 registers at 15
         [](SPModbus& m) { return m.modbus_read_registers(15, 4); },
         R"({"op":"request","fc":3,"start":15,"count":4})", Json::Value()},
        {"01 03 00 00 00 7D 85 EB",  // read 125 registers at 0, the most a read carries
         [](SPModbus& m) { return m.modbus_read_registers(0, 125); },
         R"({"op":"request","fc":3,"start":0,"count":125})", Json::Value()},
        {"01 03 FF FF 00 01 84 2E",  // read the last register of the address space
         [](SPModbus& m) { return m.modbus_read_registers(65535, 1); },
         R"({"op":"request","fc":3,"start":65535,"count":1})", Json::Value()},
        {"07 04 00 00 00 01 31 AC",  // slave 7, input registers, read 1 at 0
         [](SPModbus& m) { return m.modbus_read_registers(0, 1); },
         R"({"op":"request","fc":4,"start":0,"count":1})", modbus_settings(7, "input")},
        {"01 06 00 01 00 03 98 0B",  // write 3 to register 1
         [](SPModbus& m) { return m.modbus_write_register(1, 3); },
         R"({"op":"request","fc":6,"start":1,"count":1,"values":[3]})", Json::Value()},
        {"01 06 00 05 01 2C 99 86",  // write 300 to register 5
         [](SPModbus& m) { return m.modbus_write_register(5, 300); },
         R"({"op":"request","fc":6,"start":5,"count":1,"values":[300]})", Json::Value()},
        {"01 06 FF FF FF FF 88 5E",  // write 65535 to register 65535
         [](SPModbus& m) { return m.modbus_write_register(65535, 65535); },
         R"({"op":"request","fc":6,"start":65535,"count":1,"values":[65535]})", Json::Value()},
        {"01 10 00 05 00 02 04 00 07 00 08 83 97",  // write 7, 8 to registers 5 and 6
         [&](SPModbus& m) { return m.modbus_write_registers(5, 2, two); },
         R"({"op":"request","fc":16,"start":5,"count":2,"values":[7,8]})", Json::Value()},
        {"01 10 FF FF 00 01 02 12 34 B0 27",  // write 0x1234 to register 65535
         [&](SPModbus& m) { return m.modbus_write_registers(65535, 1, one); },
         R"({"op":"request","fc":16,"start":65535,"count":1,"values":[4660]})", Json::Value()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        Recorder r;
        ProbeMaster master;
        master.Init(r.controller, 1, Json::Value());
        // Settings come after Init and before the request, because slave and table go into the
        // frame when it is built.
        if (!row.settings.isNull()) {
            EXPECT_EQ(master.InitSetting(row.settings), 1);
        }
        EXPECT_EQ(row.issue(master), 0);
        // Stops the test here if nothing was sent, since the next check reads the first frame.
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(hex(r.frames[0]), row.frame);
        EXPECT_EQ(r.take(), canonical({row.event}));
        // A request stays outstanding until a reply, an error, a timeout or a reset ends it.
        EXPECT_TRUE(master.IsProcessing());
    }
}

TEST_F(MasterFixture, LongestWriteFitsOneFrame) {
    // 123 values, the most for FC16.
    std::vector<unsigned short> values(SPModbus::kMaxWriteRegisters);
    // Running values, 0x0100 to 0x017A, so that a lost, repeated or swapped register changes the
    // frame.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<unsigned short>(0x0100 + i);
    ASSERT_EQ(m.modbus_write_registers(0, SPModbus::kMaxWriteRegisters, values.data()), 0);
    ASSERT_EQ(rec.frames.size(), 1u);
    const Bytes& f = rec.frames[0];
    // Seven header bytes, 246 of data and two of CRC: 255 bytes.
    ASSERT_EQ(f.size(), 9u + 2u * SPModbus::kMaxWriteRegisters);
    // 00 7B is the quantity 123 and F6 the byte count 246, which still fits its single byte.
    EXPECT_EQ(hex(Bytes(f.begin(), f.begin() + 7)), "01 10 00 00 00 7B F6");
    EXPECT_EQ(hex(Bytes(f.begin() + 7, f.begin() + 9)), "01 00");
    // The last value, 0x0100 + 122 = 0x017A, sits directly before the two CRC bytes.
    EXPECT_EQ(hex(Bytes(f.end() - 4, f.end() - 2)), "01 7A");
    // Recomputes the CRC over everything but the last two bytes, which covers the whole frame
    // including the data not spelled out above.
    EXPECT_EQ(f, with_crc(Bytes(f.begin(), f.end() - 2)));
}

TEST_F(MasterFixture, RequestsModbusCannotCarryAreRefusedAndNothingIsSent) {
    // Larger than the 124 values one row asks for, so the array itself is not what makes that
    // request invalid.
    const unsigned short values[130] = {};
    struct Row {
        const char* what;
        std::function<int(SPModbus&)> issue;
    };
    // Pairs of start and count matter as well as each alone: two registers from 65535 would end at
    // 65536, although both numbers are valid by themselves. Values are checked against 16 bits
    // instead of being cut down to them.
    const Row rows[] = {
        {"read of 0 registers", [](SPModbus& m) { return m.modbus_read_registers(0, 0); }},
        {"read of -1 registers", [](SPModbus& m) { return m.modbus_read_registers(0, -1); }},
        {"read of 126 registers", [](SPModbus& m) { return m.modbus_read_registers(0, 126); }},
        {"read at -1", [](SPModbus& m) { return m.modbus_read_registers(-1, 1); }},
        {"read past 65535", [](SPModbus& m) { return m.modbus_read_registers(65535, 2); }},
        {"read at 65536", [](SPModbus& m) { return m.modbus_read_registers(65536, 1); }},
        {"write at -1", [](SPModbus& m) { return m.modbus_write_register(-1, 1); }},
        {"write at 65536", [](SPModbus& m) { return m.modbus_write_register(65536, 1); }},
        {"write of -1", [](SPModbus& m) { return m.modbus_write_register(1, -1); }},
        {"write of 65536", [](SPModbus& m) { return m.modbus_write_register(1, 65536); }},
        {"multiple write of 0", [&](SPModbus& m) { return m.modbus_write_registers(0, 0, values); }},
        {"multiple write of 124", [&](SPModbus& m) { return m.modbus_write_registers(0, 124, values); }},
        {"multiple write without values", [](SPModbus& m) { return m.modbus_write_registers(0, 1, nullptr); }},
        {"multiple write past 65535", [&](SPModbus& m) { return m.modbus_write_registers(65535, 2, values); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recorder r;
        ProbeMaster master;
        master.Init(r.controller, 1, Json::Value());
        // A refusal is told by the return value alone: no event, no frame and no call of on_error.
        EXPECT_EQ(row.issue(master), SPModbus::kRefused);
        EXPECT_TRUE(r.frames.empty());
        EXPECT_TRUE(r.events.empty());
        EXPECT_FALSE(master.IsProcessing());
        // Nothing is pending: a reply now belongs to no request.
        Bytes reply = hex("01 03 02 00 FD 79 C5");
        // A perfectly valid reply is used, so the reason "unsolicited" can only come from there
        // being no request, not from its content.
        master.process(reply.data(), static_cast<unsigned>(reply.size()));
        EXPECT_EQ(r.take(), canonical({R"({"op":"on_error","reason":"unsolicited"})"}));
        EXPECT_TRUE(master.payloads.empty());
    }
}

TEST_F(MasterFixture, RefusedRequestLeavesTheOutstandingOneAlone) {
    ASSERT_EQ(m.modbus_read_registers(0, 1), 0);
    // 200 registers are over the limit of 125. Had the refused count replaced the expected one,
    // the two-byte reply below would fail on its byte count.
    ASSERT_EQ(m.modbus_read_registers(0, 200), SPModbus::kRefused);
    EXPECT_EQ(sent(), (std::vector<std::string>{"01 03 00 00 00 01 84 0A"}));
    EXPECT_EQ(feed("01 03 02 00 FD 79 C5"), ProbeMaster::kPayloadResult);
    ASSERT_EQ(m.payloads.size(), 1u);
    EXPECT_EQ(m.payloads[0].words, (std::vector<std::uint16_t>{0x00FD}));
}

// --- Good replies -----------------------------------------------------------------------------

namespace {

// A reply with the request it answers and what the driver should then find.
struct GoodReply {
    const char* frame;
    std::function<int(SPModbus&)> issue;
    // Echoes of writes are reported as holding registers too.
    SPModbus::tab_type tab;
    std::vector<std::uint16_t> words;  // what process_payload finds in regs_
};

std::vector<GoodReply> good_replies() {
    // Static because the lambda for the multiple write uses it after this function has returned;
    // an ordinary local would be gone by then. Being static, it needs no capture.
    static const unsigned short two[] = {7, 8};
    return {
        {"01 03 02 00 FD 79 C5", [](SPModbus& m) { return m.modbus_read_registers(0, 1); },
         SPModbus::HOLDING_REGISTERS, {0x00FD}},
        // Registers in native order, the sign bit no different from any other.
        {"01 03 08 00 01 00 02 FF FF 80 00 9D 33", [](SPModbus& m) { return m.modbus_read_registers(4, 4); },
         SPModbus::HOLDING_REGISTERS, {1, 2, 0xFFFF, 0x8000}},
        {"01 03 02 12 34 B5 33", [](SPModbus& m) { return m.modbus_read_registers(9, 1); },
         SPModbus::HOLDING_REGISTERS, {0x1234}},
        // Echo of a single write: word 0 is the value written.
        {"01 06 00 05 01 2C 99 86", [](SPModbus& m) { return m.modbus_write_register(5, 300); },
         SPModbus::HOLDING_REGISTERS, {300}},
        // Echo of a multiple write: word 0 is the function code, word 1 the quantity.
        {"01 10 00 05 00 02 51 C9", [](SPModbus& m) { return m.modbus_write_registers(5, 2, two); },
         SPModbus::HOLDING_REGISTERS, {16, 2}},
    };
}

}  // namespace

TEST_F(MasterFixture, GoodReplyReachesTheDriverWhetherWholeOrInPieces) {
    for (const GoodReply& g : good_replies()) {
        const Bytes frame = hex(g.frame);
        // split 0: whole; 1..n-1: two pieces; n: one byte at a time.
        for (std::size_t split = 0; split <= frame.size(); ++split) {
            // Names frame and split in a failure. A frame of 7 bytes runs 8 times, for splits 0 to
            // 7.
            SCOPED_TRACE(std::string(g.frame) + " split " + std::to_string(split));
            Recorder r;
            ProbeMaster master;
            master.Init(r.controller, 1, Json::Value());
            ASSERT_EQ(g.issue(master), 0);
            // Takes out the request's event, so the check for no events further down concerns the
            // reply alone.
            r.take();

            std::vector<Bytes> pieces;
            if (split == 0) {
                pieces.push_back(frame);
            } else if (split < frame.size()) {
                pieces.emplace_back(frame.begin(), frame.begin() + static_cast<long>(split));
                pieces.emplace_back(frame.begin() + static_cast<long>(split), frame.end());
            } else {
                // One byte at a time puts a piece boundary at every position within a single
                // exchange.
                for (std::uint8_t b : frame) pieces.push_back(Bytes{b});
            }
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                Bytes p = pieces[i];
                const int result = master.process(p.data(), static_cast<unsigned>(p.size()));
                // Only the piece that completes the frame may reach the driver. A 7-byte frame fed
                // bytewise gives kIncomplete six times and then the handler's result.
                if (i + 1 < pieces.size()) {
                    EXPECT_EQ(result, SPModbus::kIncomplete);
                    EXPECT_TRUE(master.payloads.empty());
                } else {
                    EXPECT_EQ(result, ProbeMaster::kPayloadResult);
                }
            }
            ASSERT_EQ(master.payloads.size(), 1u);
            EXPECT_EQ(master.payloads[0].tab, g.tab);
            // The count passed on is in registers: 1 for a single-write echo, 2 for a
            // multiple-write echo.
            EXPECT_EQ(master.payloads[0].count, g.words.size());
            EXPECT_EQ(master.payloads[0].words, g.words);
            EXPECT_EQ(master.errors, 0);
            // A good reply leaves no event of its own; only requests and errors show up in the
            // record.
            EXPECT_TRUE(r.events.empty());
            // The exchange must be closed once the driver has its words, or a later timeout would
            // be charged to it.
            EXPECT_FALSE(master.IsProcessing());
        }
    }
}

TEST_F(MasterFixture, InputRegisterReplyIsReportedAsInputTable) {
    // Slave 7 and the input table have to match the reply's first two bytes, 07 and 04, or it
    // would be reported as an error.
    ASSERT_EQ(m.InitSetting(modbus_settings(7, "input")), 1);
    ASSERT_EQ(m.modbus_read_registers(0, 1), 0);
    EXPECT_EQ(feed("07 04 02 00 2A B0 EF"), ProbeMaster::kPayloadResult);
    ASSERT_EQ(m.payloads.size(), 1u);
    EXPECT_EQ(m.payloads[0].tab, SPModbus::INPUT_REGISTERS);
    // 0x002A is 42.
    EXPECT_EQ(m.payloads[0].words, (std::vector<std::uint16_t>{42}));
}

TEST_F(MasterFixture, LongestReadFillsAllRegisters) {
    std::vector<std::uint16_t> words(SPModbus::kMaxReadRegisters);
    // Values from 0xA000 to 0xA07C, all different, so a shift at the seam between the pieces would
    // be seen.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(0xA000 + i);
    ASSERT_EQ(m.modbus_read_registers(0, SPModbus::kMaxReadRegisters), 0);
    const Bytes reply = read_reply(1, words);
    // Three header bytes, 250 of data and two of CRC.
    ASSERT_EQ(reply.size(), 255u);
    // In two pieces, so the gathering buffer is filled to its end.
    EXPECT_EQ(feed(Bytes(reply.begin(), reply.begin() + 100)), SPModbus::kIncomplete);
    // The remaining 155 bytes complete the frame begun with the first 100.
    EXPECT_EQ(feed(Bytes(reply.begin() + 100, reply.end())), ProbeMaster::kPayloadResult);
    ASSERT_EQ(m.payloads.size(), 1u);
    EXPECT_EQ(m.payloads[0].words, words);
}

// --- Failed exchanges -------------------------------------------------------------------------

TEST_F(MasterFixture, BadReplyIsReportedAndNoWordReachesTheDriver) {
    struct Row {
        const char* what;
        std::function<int(SPModbus&)> issue;
        // Bytes instead of hex text, because one row appends its CRC by calculation and another is
        // padded to 300 bytes.
        Bytes reply;
        const char* error;
    };
    // Expects one register, so a byte count of 2 and a frame of 7 bytes.
    auto read1 = [](SPModbus& m) { return m.modbus_read_registers(0, 1); };
    auto write1 = [](SPModbus& m) { return m.modbus_write_register(5, 300); };
    // Begins with a complete good frame. The master must not pick that out of the longer input and
    // accept it.
    Bytes tooLong = hex("01 03 02 00 FD 79 C5");
    tooLong.resize(300, 0x00);
    // The CRC comes before the meaning: an exception frame with a bad CRC is reported as "crc",
    // with a good one as "exception". Where a detail is given it is the offending number: the
    // slave 2, the function 4 or 6, the exception code 2, the byte count 4, or the size 8 of a
    // 7-byte frame with a stray byte. The rows for byte count 0 and for more than any frame expect
    // no detail.
    const Row rows[] = {
        {"bad CRC", read1, hex("01 03 02 00 FD 79 C4"), R"({"op":"on_error","reason":"crc"})"},
        {"CRC bytes swapped", read1, hex("01 03 02 00 FD C5 79"), R"({"op":"on_error","reason":"crc"})"},
        {"data byte flipped", read1, hex("01 03 02 00 FC 79 C5"), R"({"op":"on_error","reason":"crc"})"},
        {"other slave", read1, hex("02 03 02 00 FD 3D C5"), R"({"op":"on_error","reason":"slave","detail":2})"},
        {"other function", read1, hex("01 04 02 00 FD 78 B1"), R"({"op":"on_error","reason":"function","detail":4})"},
        {"write echo to a read", read1, hex("01 06 00 05 01 2C 99 86"),
         R"({"op":"on_error","reason":"function","detail":6})"},
        {"exception", read1, hex("01 83 02 C0 F1"), R"({"op":"on_error","reason":"exception","detail":2})"},
        {"exception with bad CRC", read1, hex("01 83 02 C0 F0"), R"({"op":"on_error","reason":"crc"})"},
        {"exception to a write", write1, hex("01 86 02 C3 A1"), R"({"op":"on_error","reason":"exception","detail":2})"},
        {"byte count of two registers for one", read1, hex("01 03 04 00 01 00 02 2A 32"),
         R"({"op":"on_error","reason":"byte count","detail":4})"},
        {"byte count 0", read1, with_crc(hex("01 03 00")), R"({"op":"on_error","reason":"byte count"})"},
        {"good frame and a stray byte", read1, hex("01 03 02 00 FD 79 C5 00"),
         R"({"op":"on_error","reason":"oversized","detail":8})"},
        {"more than any frame", read1, tooLong, R"({"op":"on_error","reason":"oversized"})"},
        {"write echo with bad CRC", write1, hex("01 06 00 05 01 2C 99 87"), R"({"op":"on_error","reason":"crc"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recorder r;
        ProbeMaster master;
        master.Init(r.controller, 1, Json::Value());
        // Refilled for this row's own master, as the fixture's filling covers only its member m.
        std::fill(std::begin(master.regs_), std::end(master.regs_), kUntouched);
        ASSERT_EQ(row.issue(master), 0);
        r.take();

        Bytes reply = row.reply;
        // process() hands back what on_error returned.
        EXPECT_EQ(master.process(reply.data(), static_cast<unsigned>(reply.size())), ProbeMaster::kErrorResult);
        // Exactly one event for one bad reply, even where several things are wrong with it.
        EXPECT_EQ(r.take(), canonical({row.error}));
        EXPECT_EQ(master.errors, 1);
        EXPECT_TRUE(master.payloads.empty());
        EXPECT_TRUE(std::all_of(std::begin(master.regs_), std::end(master.regs_),
                                [](std::uint16_t w) { return w == kUntouched; }));
        // A bad reply ends the exchange; the master does not go on waiting for a better one.
        EXPECT_FALSE(master.IsProcessing());

        // The master is ready for the next exchange.
        ASSERT_EQ(master.modbus_read_registers(0, 1), 0);
        Bytes good = hex("01 03 02 00 FD 79 C5");
        // Succeeds only if nothing of the bad reply is left in the buffer, which matters most
        // after the oversized rows.
        EXPECT_EQ(master.process(good.data(), static_cast<unsigned>(good.size())), ProbeMaster::kPayloadResult);
        ASSERT_EQ(master.payloads.size(), 1u);
        EXPECT_EQ(master.payloads[0].words, (std::vector<std::uint16_t>{0x00FD}));
    }
}

TEST_F(MasterFixture, BadCrcIsFoundWhereverTheReplyIsSplit) {
    // The good reply to this request ends in 33; here the last byte is 34, so the fault lies in
    // the final byte received.
    const Bytes frame = hex("01 03 08 00 01 00 02 FF FF 80 00 9D 34");
    // From 1 up to one less than the size, so neither piece is empty: 12 splits for 13 bytes.
    for (std::size_t split = 1; split < frame.size(); ++split) {
        SCOPED_TRACE(split);
        Recorder r;
        ProbeMaster master;
        master.Init(r.controller, 1, Json::Value());
        ASSERT_EQ(master.modbus_read_registers(4, 4), 0);
        r.take();
        Bytes a(frame.begin(), frame.begin() + static_cast<long>(split));
        Bytes b(frame.begin() + static_cast<long>(split), frame.end());
        // Even with 12 of the 13 bytes there is no verdict yet; the error has to wait for the
        // complete frame.
        EXPECT_EQ(master.process(a.data(), static_cast<unsigned>(a.size())), SPModbus::kIncomplete);
        EXPECT_EQ(master.process(b.data(), static_cast<unsigned>(b.size())), ProbeMaster::kErrorResult);
        EXPECT_EQ(r.take(), canonical({R"({"op":"on_error","reason":"crc"})"}));
        EXPECT_TRUE(master.payloads.empty());
    }
}

TEST_F(MasterFixture, BytesWithoutARequestAreUnsolicited) {
    // The driver is told about such bytes through on_error, although it asked for nothing.
    EXPECT_EQ(feed("01 03 02 00 FD 79 C5"), ProbeMaster::kErrorResult);
    EXPECT_EQ(rec.take(), canonical({R"({"op":"on_error","reason":"unsolicited"})"}));
    EXPECT_TRUE(m.payloads.empty());
    EXPECT_TRUE(regs_untouched());
}

TEST_F(MasterFixture, EmptyPieceChangesNothing) {
    ASSERT_EQ(m.modbus_read_registers(0, 1), 0);
    rec.take();
    // Zero bytes count as a piece that has not finished the frame, not as an error and not as the
    // end of the exchange.
    EXPECT_EQ(feed(Bytes{}), SPModbus::kIncomplete);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(m.IsProcessing());
    // The same request is still answered normally, so the empty piece did not disturb the
    // gathering.
    EXPECT_EQ(feed("01 03 02 00 FD 79 C5"), ProbeMaster::kPayloadResult);
}

// --- Timeouts and late replies ----------------------------------------------------------------

TEST_F(MasterFixture, TimeoutWithoutARequestIsIgnored) {
    // Unlike stray bytes, a stray timeout makes no event and does not call on_error, so a timer
    // that fires late does no harm.
    m.on_timeout();
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(m.errors, 0);
}

TEST_F(MasterFixture, TimeoutEndsTheExchangeAndItsLateReplyIsNeverTaken) {
    ASSERT_EQ(m.modbus_read_registers(0, 1), 0);
    // Three of the seven bytes, so the timeout strikes with part of a reply gathered.
    EXPECT_EQ(feed("01 03 02"), SPModbus::kIncomplete);
    m.on_timeout();
    // The timeout goes through the same on_error as a bad reply.
    EXPECT_EQ(m.errors, 1);
    EXPECT_FALSE(m.IsProcessing());
    // The rest of the late reply belongs to no request.
    EXPECT_EQ(feed("00 FD 79 C5"), ProbeMaster::kErrorResult);
    // The next request and its reply.
    ASSERT_EQ(m.modbus_read_registers(1, 1), 0);
    // If the old 01 03 02 or the late bytes were still held, this frame would not start at its
    // first byte and would fail.
    EXPECT_EQ(feed("01 03 02 12 34 B5 33"), ProbeMaster::kPayloadResult);

    EXPECT_EQ(rec.take(), canonical({
                              R"({"op":"request","fc":3,"start":0,"count":1})",
                              R"({"op":"on_error","reason":"timeout"})",
                              R"({"op":"on_error","reason":"unsolicited"})",
                              R"({"op":"request","fc":3,"start":1,"count":1})",
                          }));
    ASSERT_EQ(m.payloads.size(), 1u);
    EXPECT_EQ(m.payloads[0].words, (std::vector<std::uint16_t>{0x1234}));
    // One for the timeout and one for the late bytes.
    EXPECT_EQ(m.errors, 2);
}

TEST_F(MasterFixture, WholeLateReplyAfterTimeoutThenNewRequest) {
    ASSERT_EQ(m.modbus_read_registers(0, 1), 0);
    m.on_timeout();
    // The frame is complete and its CRC is right, yet it is turned away: once the timeout has
    // passed there is no request it could answer.
    EXPECT_EQ(feed("01 03 02 00 FD 79 C5"), ProbeMaster::kErrorResult);
    EXPECT_TRUE(m.payloads.empty());
    EXPECT_TRUE(regs_untouched());
    m.on_timeout();  // nothing outstanding any more
    ASSERT_EQ(m.modbus_read_registers(1, 1), 0);
    EXPECT_EQ(feed("01 03 02 12 34 B5 33"), ProbeMaster::kPayloadResult);
    // One timeout event although on_timeout was called twice.
    EXPECT_EQ(rec.take(), canonical({
                              R"({"op":"request","fc":3,"start":0,"count":1})",
                              R"({"op":"on_error","reason":"timeout"})",
                              R"({"op":"on_error","reason":"unsolicited"})",
                              R"({"op":"request","fc":3,"start":1,"count":1})",
                          }));
    ASSERT_EQ(m.payloads.size(), 1u);
    EXPECT_EQ(m.payloads[0].words, (std::vector<std::uint16_t>{0x1234}));
}

TEST_F(MasterFixture, NewRequestStartsWithAnEmptyReplyBuffer) {
    // Part of a reply to the first request is still gathered when the next request goes out.
    ASSERT_EQ(m.modbus_read_registers(0, 1), 0);
    EXPECT_EQ(feed("01 03 02 00"), SPModbus::kIncomplete);
    // A valid request is accepted while another is outstanding and takes its place; the first ends
    // without an error.
    ASSERT_EQ(m.modbus_read_registers(4, 4), 0);
    // This reply has 13 bytes. With the four old ones kept in front there would be 17, and the
    // frame would be rejected.
    EXPECT_EQ(feed("01 03 08 00 01 00 02 FF FF 80 00 9D 33"), ProbeMaster::kPayloadResult);
    ASSERT_EQ(m.payloads.size(), 1u);
    EXPECT_EQ(m.payloads[0].words, (std::vector<std::uint16_t>{1, 2, 0xFFFF, 0x8000}));
    EXPECT_EQ(m.errors, 0);
}

TEST_F(MasterFixture, ResetDropsTheOutstandingRequest) {
    ASSERT_EQ(m.modbus_read_registers(0, 1), 0);
    m.Reset();
    // Reset ends the exchange without calling on_error, so a driver gets no notice of the dropped
    // request.
    EXPECT_FALSE(m.IsProcessing());
    m.on_timeout();  // the dropped request cannot time out
    EXPECT_EQ(feed("01 03 02 00 FD 79 C5"), ProbeMaster::kErrorResult);
    EXPECT_TRUE(m.payloads.empty());
    EXPECT_TRUE(regs_untouched());
    // The reset itself is recorded, and no timeout follows it.
    EXPECT_EQ(rec.take(), canonical({
                              R"({"op":"request","fc":3,"start":0,"count":1})",
                              R"({"op":"Reset"})",
                              R"({"op":"on_error","reason":"unsolicited"})",
                          }));
}

TEST_F(MasterFixture, DriverMayIssueTheNextRequestFromItsHandler) {
    // The polling driver asks for the next block inside process_payload; that request must
    // survive the end of the exchange that called it.
    struct Chaining : ProbeMaster {
        // Stores the payload first, so the size is 1 during the first call and 2 during the
        // second. The condition therefore issues one further request and not an endless chain.
        int process_payload(tab_type tab, unsigned count) override {
            ProbeMaster::process_payload(tab, count);
            if (payloads.size() == 1) modbus_read_registers(1, 1);
            return 1;
        }
    } chain;
    Recorder r;
    chain.Init(r.controller, 1, Json::Value());
    ASSERT_EQ(chain.modbus_read_registers(0, 1), 0);
    Bytes first = hex("01 03 02 00 FD 79 C5");
    Bytes second = hex("01 03 02 12 34 B5 33");
    EXPECT_EQ(chain.process(first.data(), static_cast<unsigned>(first.size())), 1);
    // Still processing after process() has returned: the master has to close the old exchange
    // before it calls the driver. Clearing its state afterwards would wipe out the new request,
    // and the second reply would be unsolicited.
    EXPECT_TRUE(chain.IsProcessing());
    EXPECT_EQ(chain.process(second.data(), static_cast<unsigned>(second.size())), 1);
    ASSERT_EQ(chain.payloads.size(), 2u);
    // The second reply was matched to the request made inside the handler.
    EXPECT_EQ(chain.payloads[1].words, (std::vector<std::uint16_t>{0x1234}));
    EXPECT_EQ(chain.errors, 0);
}

// --- Settings of the master -------------------------------------------------------------------

TEST_F(MasterFixture, DefaultsAreSlaveOneHoldingRegisters) {
    // These hold after Init alone, before any settings are read.
    EXPECT_EQ(m.slave(), 1);
    EXPECT_EQ(m.table(), SPModbus::HOLDING_REGISTERS);
    // An object without a "modbus" member is valid: InitSetting still answers 1 and leaves both
    // values as they were.
    ASSERT_EQ(m.InitSetting(Json::Value(Json::objectValue)), 1);
    EXPECT_EQ(m.slave(), 1);
    EXPECT_EQ(m.table(), SPModbus::HOLDING_REGISTERS);
}
