// Modbus-RTU master of a serial device.
//
// A request is framed with the slave address and function codes from the host's settings and
// sent with SendData. Reply bytes go to process(), in one piece or several. When a whole frame
// has arrived and checks out (slave, function, byte count, CRC), its registers are stored in
// regs_ and process_payload() runs. If any check fails, or the driver of the port reports a
// timeout through on_timeout(), the controller hears the reason, on_error() runs, and regs_ is
// left as it was: process_payload() is never called for a bad frame.
#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <mutex>

#include <json/value.h>

#include "smd/SMDSPDevice.h"

class SPModbus : public SMDSPDevice {
public:
    enum tab_type { COILS = 0, DISCRETE_INPUTS = 1, HOLDING_REGISTERS = 2, INPUT_REGISTERS = 3 };

    static constexpr int kMaxReadRegisters = 125;
    static constexpr int kMaxWriteRegisters = 123;
    // A request refused because Modbus cannot carry it; nothing was sent.
    static constexpr int kRefused = -1;
    // What process() answers while a frame is still incomplete.
    static constexpr int kIncomplete = -1;

    SPModbus();
    ~SPModbus() override;

    // Reads "modbus"."slave" (1 to 247) and "modbus"."table" ("holding" or "input"), then the
    // framework's device keys (SMDVDevice::InitSetting). Returns 1; throws std::invalid_argument
    // for a value out of range, and what jsoncpp throws for a value of the wrong type.
    int InitSetting(const Json::Value& setting) override;

    // Returns the handler's result for a complete good frame, on_error()'s result for a bad one,
    // and kIncomplete while more bytes are needed.
    int process(unsigned char* data, unsigned len) override;
    virtual int process_payload(tab_type tab, unsigned count) = 0;
    virtual int on_error() {
        std::cout << "SPModbus get error" << std::endl;
        return 0;
    }

    // Each returns 0 when the request was sent, kRefused when the quantity or address cannot be
    // carried (nothing sent, nothing pending).
    int modbus_read_registers(int start, int count);
    int modbus_write_register(int address, int value);
    int modbus_write_registers(int address, int count, const unsigned short* values);

    // Called by whoever drives the port when no reply came within the response timeout.
    // Does nothing when no request is outstanding.
    void on_timeout();

    int slave() const { return slave_; }
    tab_type table() const { return table_; }

protected:
    std::uint8_t modbusOption_ = 0;
    std::uint16_t regs_[kMaxReadRegisters] = {};

private:
    enum class Rx { kIncomplete, kPayload, kFailed };
    void begin_request(int fc, int start, int count, const unsigned short* values);
    // Takes reply bytes into the exchange; the caller holds exchangeMutex_.
    Rx receive(unsigned char* data, unsigned len, tab_type& tab, unsigned& count, const char*& reason, int& detail);
    void drop_exchange();
    int fail(const char* reason, int detail = 0);
    bool outstanding() const;

    // Guards the exchange state below: requests come from both host paths.
    std::mutex exchangeMutex_;

    int slave_ = 1;
    tab_type table_ = HOLDING_REGISTERS;

    // The request outstanding.
    int expectFc_ = 0;
    int expectStart_ = 0;
    int expectCount_ = 0;

    // Reply bytes gathered so far; an RTU frame is at most 256 bytes.
    std::array<std::uint8_t, 256> rx_{};
    unsigned rxLen_ = 0;
};
