#include "smd/SPModbus.h"

#include <cstring>

#include "ModbusRtu.h"

using namespace smd;

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

namespace {

void put16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

unsigned get16(const std::uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

bool in_address_range(int start, int count) { return start >= 0 && count >= 0 && start + count <= 0x10000; }

}  // namespace

void SPModbus::begin_request(int fc, int start, int count, const unsigned short* values) {
    std::uint8_t frame[rtu::kMaxFrame];
    unsigned n = 0;
    frame[n++] = static_cast<std::uint8_t>(slave_);
    frame[n++] = static_cast<std::uint8_t>(fc);
    put16(frame + n, static_cast<unsigned>(start));
    n += 2;
    if (fc == rtu::kWriteSingle) {
        put16(frame + n, values[0]);
        n += 2;
    } else {
        put16(frame + n, static_cast<unsigned>(count));
        n += 2;
        if (fc == rtu::kWriteMultiple) {
            frame[n++] = static_cast<std::uint8_t>(count * 2);
            for (int i = 0; i < count; ++i, n += 2) put16(frame + n, values[i]);
        }
    }
    const std::uint16_t crc = rtu::crc16(frame, n);
    frame[n++] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[n++] = static_cast<std::uint8_t>(crc >> 8);

    // A new exchange starts clean: bytes left from an earlier one are never read as its reply.
    {
        std::lock_guard<std::mutex> lock(exchangeMutex_);
        rxLen_ = 0;
        expectFc_ = fc;
        expectStart_ = start;
        expectCount_ = count;
        processing_ = true;
    }
    if (auto c = controller()) c->OnRequest(fc, start, count, fc == rtu::kWriteSingle || fc == rtu::kWriteMultiple ? values : nullptr);
    SendData(frame, n);
}

int SPModbus::modbus_read_registers(int start, int count) {
    if (count < 1 || count > kMaxReadRegisters || !in_address_range(start, count)) return kRefused;
    begin_request(table_ == INPUT_REGISTERS ? rtu::kReadInput : rtu::kReadHolding, start, count, nullptr);
    return 0;
}

int SPModbus::modbus_write_register(int address, int value) {
    if (!in_address_range(address, 1) || value < 0 || value > 0xFFFF) return kRefused;
    const unsigned short v = static_cast<unsigned short>(value);
    begin_request(rtu::kWriteSingle, address, 1, &v);
    return 0;
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
    if (count < 1 || count > kMaxWriteRegisters || values == nullptr || !in_address_range(address, count))
        return kRefused;
    begin_request(rtu::kWriteMultiple, address, count, values);
    return 0;
}

// Called without exchangeMutex_, after the exchange was dropped: the controller and the driver's
// on_error() may issue the next request.
int SPModbus::fail(const char* reason, int detail) {
    if (auto c = controller()) c->OnError(reason, detail);
    return on_error();
}

void SPModbus::drop_exchange() {
    rxLen_ = 0;
    expectFc_ = 0;
    processing_ = false;
}

// processing_ is the master's own flag for an outstanding request: Reset() of the serial device
// clears it to drop the exchange, so a reply or timeout after that belongs to no request.
bool SPModbus::outstanding() const { return processing_ && expectFc_ != 0; }

void SPModbus::on_timeout() {
    {
        std::lock_guard<std::mutex> lock(exchangeMutex_);
        if (!outstanding()) return;
        drop_exchange();
    }
    fail("timeout");
}

// A write command issues its request on the request path while replies arrive on the polling
// path, so the exchange state is read and changed only under exchangeMutex_; the handlers run
// after it is released, since process_payload() issues the next request itself.
int SPModbus::process(unsigned char* data, unsigned len) {
    if (len == 0) return kIncomplete;
    tab_type tab = table_;
    unsigned count = 0;
    const char* reason = nullptr;
    int detail = 0;
    Rx rx;
    {
        std::lock_guard<std::mutex> lock(exchangeMutex_);
        rx = receive(data, len, tab, count, reason, detail);
    }
    if (rx == Rx::kIncomplete) return kIncomplete;
    if (rx == Rx::kFailed) return fail(reason, detail);
    return process_payload(tab, count);
}

SPModbus::Rx SPModbus::receive(unsigned char* data, unsigned len, tab_type& tab, unsigned& count,
                               const char*& reason, int& detail) {
    const auto fail = [&](const char* why, int what = 0) {
        reason = why;
        detail = what;
        drop_exchange();
        return Rx::kFailed;
    };
    const Rx kIncomplete = Rx::kIncomplete;
    if (!outstanding()) return fail("unsolicited");
    if (data == nullptr || len > rtu::kMaxFrame - rxLen_) return fail("oversized");
    std::memcpy(rx_.data() + rxLen_, data, len);
    rxLen_ += len;

    // Frame length follows from the first bytes: exception replies are 5 bytes, write echoes 8,
    // register reads 5 plus the byte count.
    if (rxLen_ >= 1 && rx_[0] != slave_) return fail("slave", rx_[0]);
    if (rxLen_ < 2) return kIncomplete;
    const int fc = rx_[1];
    unsigned need = 0;
    if (fc == (expectFc_ | 0x80)) {
        need = 5;
    } else if (fc != expectFc_) {
        return fail("function", fc);
    } else if (fc == rtu::kWriteSingle || fc == rtu::kWriteMultiple) {
        need = 8;
    } else {
        if (rxLen_ < 3) return kIncomplete;
        if (rx_[2] != expectCount_ * 2) return fail("byte count", rx_[2]);
        need = 5u + rx_[2];
    }
    if (rxLen_ < need) return kIncomplete;
    if (rxLen_ > need) return fail("oversized", static_cast<int>(rxLen_));

    const std::uint16_t crc = rtu::crc16(rx_.data(), need - 2);
    if (rx_[need - 2] != (crc & 0xFF) || rx_[need - 1] != (crc >> 8)) return fail("crc");
    if (fc & 0x80) return fail("exception", rx_[2]);

    // The write echoes give the driver what confirms the write: FC06 the value written in
    // word 0, FC16 the function code in word 0 and the quantity in word 1.
    if (fc == rtu::kWriteSingle) {
        regs_[0] = static_cast<std::uint16_t>(get16(&rx_[4]));
        regs_[1] = static_cast<std::uint16_t>(get16(&rx_[2]));
        count = 1;
        tab = HOLDING_REGISTERS;
    } else if (fc == rtu::kWriteMultiple) {
        regs_[0] = rtu::kWriteMultiple;
        regs_[1] = static_cast<std::uint16_t>(get16(&rx_[4]));
        regs_[2] = static_cast<std::uint16_t>(get16(&rx_[2]));
        count = 2;
        tab = HOLDING_REGISTERS;
    } else {
        count = rx_[2] / 2u;
        for (unsigned i = 0; i < count; ++i) regs_[i] = static_cast<std::uint16_t>(get16(&rx_[3 + 2 * i]));
        tab = fc == rtu::kReadInput ? INPUT_REGISTERS : HOLDING_REGISTERS;
    }
    drop_exchange();
    return Rx::kPayload;
}
