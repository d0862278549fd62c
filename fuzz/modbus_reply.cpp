// The host's Modbus-RTU reply parser: requests of every kind, then arbitrary reply bytes handed
// to process() in pieces of arbitrary sizes, with timeouts and resets in between.
//
// Input, repeated while bytes remain:
//   op byte: low 2 bits the request (read, write one, write many, none), bit 2 a timeout after
//            the reply bytes, bit 3 a Reset() after them, bits 4-7 the piece-size seed;
//   start (2 bytes), count (1 byte), value (2 bytes), reply length (1 byte), reply bytes.
//
// Checked on every payload that reaches the driver: the bytes fed since the request form one
// whole frame of the expected slave and function with a good CRC, and regs_ holds its words.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "smd/SPModbus.h"

namespace {

class ProbeMaster : public SPModbus {
public:
    using SPModbus::regs_;

    int expectFc = 0;
    int expectCount = 0;
    std::vector<std::uint8_t> fed;  // bytes given to process() since the request
    unsigned payloads = 0;

    int process_payload(tab_type, unsigned count) override {
        ++payloads;
        FUZZ_CHECK(expectFc != 0);
        FUZZ_CHECK(count <= static_cast<unsigned>(kMaxReadRegisters));
        FUZZ_CHECK(fed.size() >= 5);
        FUZZ_CHECK(fed[0] == slave());
        FUZZ_CHECK(fed[1] == expectFc);
        const std::uint16_t crc = fuzz_support::crc16(fed.data(), fed.size() - 2);
        FUZZ_CHECK(fed[fed.size() - 2] == (crc & 0xFF) && fed[fed.size() - 1] == (crc >> 8));
        if (expectFc == 3 || expectFc == 4) {
            FUZZ_CHECK(static_cast<int>(count) == expectCount);
            FUZZ_CHECK(fed.size() == 5u + 2u * count);
            for (unsigned i = 0; i < count; ++i)
                FUZZ_CHECK(regs_[i] == ((fed[3 + 2 * i] << 8) | fed[4 + 2 * i]));
        } else {
            FUZZ_CHECK(fed.size() == 8);
        }
        expectFc = 0;
        return 1;
    }
    int on_error() override {
        expectFc = 0;
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_support::Input in(data, size);
    ProbeMaster m;
    // Slave and table from the first byte: every slave the settings allow, both tables.
    {
        const std::uint8_t b = in.byte();
        Json::Value s(Json::objectValue);
        s["modbus"]["slave"] = 1 + b % 247;
        s["modbus"]["table"] = (b & 0x80) ? "input" : "holding";
        m.InitSetting(s);
    }
    std::uint16_t values[SPModbus::kMaxWriteRegisters + 1];
    for (unsigned i = 0; i <= SPModbus::kMaxWriteRegisters; ++i) values[i] = static_cast<std::uint16_t>(i * 257);

    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        const int start = in.u16();
        const int count = in.byte();
        const int value = in.u16();
        int sent = SPModbus::kRefused;
        int fc = 0;
        switch (op & 3) {
            case 0:
                sent = m.modbus_read_registers(start, count);
                fc = m.table() == SPModbus::INPUT_REGISTERS ? 4 : 3;
                break;
            case 1:
                sent = m.modbus_write_register(start, value);
                fc = 6;
                break;
            case 2:
                sent = m.modbus_write_registers(start, count, values);
                fc = 16;
                break;
            default:
                break;  // no request: the bytes that follow go to whatever is outstanding
        }
        // A refused request sends nothing and leaves the exchange in progress as it was.
        if (sent == 0) {
            m.expectFc = fc;
            m.expectCount = count;
            m.fed.clear();
        }

        std::vector<std::uint8_t> reply = in.bytes(in.byte());
        // Pieces of 1 to 8 bytes, sized by the seed, as a serial driver hands them over.
        unsigned seed = op >> 4;
        std::size_t at = 0;
        while (at < reply.size()) {
            const std::size_t piece = std::min<std::size_t>(reply.size() - at, 1 + (seed & 7));
            seed = seed * 5 + 3;
            m.fed.insert(m.fed.end(), reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(at + piece));
            std::vector<std::uint8_t> copy(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(at + piece));
            m.process(copy.data(), static_cast<unsigned>(copy.size()));
            at += piece;
        }
        if (op & 4) m.on_timeout();
        if (op & 8) {
            m.Reset();
            m.expectFc = 0;
        }
    }
    return 0;
}
