// Control commands of the sensor driver and the confirmation of register writes.
//
// A write takes over the Modbus exchange whatever step is in progress: the sensor's echo comes
// back through process_payload at step 206 or 210, which records the outcome in cmdResult_.
// The host learns it by asking with any code the driver does not serve itself.
#include <cstdint>
#include <cstring>
#include <typeinfo>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <json/reader.h>

#include "quelvar/commands.h"
#include "quelvar/quelvar.h"

namespace {

using quelvar_commands::kJsonRequest;
using quelvar_commands::kJsonRequestByMode;
using quelvar_commands::kValuesAddress;
using quelvar_commands::kValuesText;
using quelvar_commands::kWriteOne;
using quelvar_commands::kWriteRun;

// The FC16 echo as the master hands it over: the function code in word 0.
constexpr std::uint16_t kWriteRunEcho = 16;

// A cmdValue_ that no reply word carries.
constexpr int kNoValue = -1;

constexpr int kAddressSize = static_cast<int>(sizeof(const Json::Value*));
constexpr int kResultSize = static_cast<int>(sizeof(std::int32_t));

// What the caller's output buffer can take: no buffer, or a negative length, holds nothing.
int capacity(const void* out, int outLen) { return out == nullptr || outLen < 0 ? 0 : outLen; }

// An input the driver may read: never a negative length, never bytes promised behind null.
bool readable(const void* in, int inLen) { return inLen >= 0 && (in != nullptr || inLen == 0); }

// Input word i; the caller's buffer need not be aligned.
std::uint16_t word(const void* in, int i) {
    std::uint16_t w;
    std::memcpy(&w, static_cast<const unsigned char*>(in) + 2 * i, sizeof w);
    return w;
}

// A request payload is a JSON object. Other JSON values are refused like unparsable text, so the
// framework never receives a request it would have to take apart differently.
bool is_json_request(const void* in, int inLen) {
    const std::string text(static_cast<const char*>(in), static_cast<std::size_t>(inLen));
    Json::Reader reader;
    Json::Value root;
    try {
        if (!reader.parse(text, root, true)) return false;
    } catch (const Json::Exception&) {
        // The reader throws past its nesting limit; such a payload is no request either.
        return false;
    }
    return root.isObject();
}

}  // namespace

int quelvar::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) {
    std::cout << "quelvar::DeviceIoControl " << code << std::endl;

    switch (code) {
        case kWriteOne: {
            if (!readable(in, inLen) || inLen < 4) return refuse_write();
            const auto own = begin_write(kWriteOne);
            SMDSPDevice::OpenPort();
            cmdValue_ = word(in, 1);
            exchange_.send_own(own);
            RequestCall call(exchange_);
            modbus_write_register(word(in, 0), cmdValue_);
            return 0;
        }
        case kWriteRun: {
            if (!readable(in, inLen) || inLen < 4) return refuse_write();
            const int n = inLen / 2 - 1;
            // More than one request can carry would never be sent, and never be confirmed.
            if (n > SPModbus::kMaxWriteRegisters) return refuse_write();
            const auto own = begin_write(kWriteRun);
            SMDSPDevice::OpenPort();
            cmdValue_ = n;
            std::vector<unsigned short> values(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = word(in, i + 1);
            exchange_.send_own(own);
            RequestCall call(exchange_);
            modbus_write_registers(word(in, 0), n, values.data());
            return 0;
        }
        case kJsonRequest:
        case kJsonRequestByMode: {
            // In mode 1 the framework alone judges a 320, whatever its input: the driver reads none.
            const bool driverReads = code == kJsonRequest || b_mode_ != 1;
            if (driverReads && !readable(in, inLen)) return -1;
            enter_step(code);
            cmdResult_ = -1;
            SMDSPDevice::OpenPort();
            if (driverReads && !is_json_request(in, inLen)) return -1;
            return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);
        }
        case kValuesText: {
            GenJsonData();  // takes valuesMutex_ itself
            // The text is FastWriter's, byte for byte; the writer's buffer is shared, so the copy
            // happens under the lock too.
            std::lock_guard<std::mutex> lock(valuesMutex_);
            // Between two rebuilds the text is the same; it is written again whenever it may not be.
            // Only this class's own GenJsonData is known to change values_ just when it rebuilds.
            if (valuesTextAt_ == nullptr || valuesShared_ || typeid(*this) != typeid(quelvar))
                valuesTextAt_ = valuesText_.write(values_, valuesTextSize_);
            outUsed = static_cast<int>(valuesTextSize_);
            if (outUsed > capacity(out, outLen)) return -1;
            std::memcpy(out, valuesTextAt_, valuesTextSize_);
            return 0;
        }
        case kValuesAddress: {
            GenJsonData();
            outUsed = kAddressSize;
            if (capacity(out, outLen) < kAddressSize) return -1;
            {
                std::lock_guard<std::mutex> lock(valuesMutex_);
                valuesShared_ = true;
            }
            // The object lives as long as the device and is regenerated in place.
            const Json::Value* address = &values_;
            std::memcpy(out, &address, sizeof address);
            return 0;
        }
        default: {
            if (capacity(out, outLen) >= kResultSize) {
                const std::int32_t result = cmdResult_;
                std::memcpy(out, &result, sizeof result);
                outUsed = kResultSize;
            } else {
                outUsed = 0;
            }
            // The framework may answer the code itself and overwrite what was stored.
            return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);
        }
    }
}

// A refused write sends nothing, and leaves no earlier write's confirmation to be read as its own.
int quelvar::refuse_write() {
    cmdResult_ = -1;
    return -1;
}

quelvar_exchange::Exchange::State quelvar::begin_write(int step) {
    // Until the value stands, no reply can confirm the write: a reply of the request it takes
    // over may be judged by its step first.
    cmdValue_ = kNoValue;
    const quelvar_exchange::Exchange::State own = exchange_.publish(step);
    show_step();
    cmdResult_ = -1;
    return own;
}

int quelvar::confirm_write(int step) {
    bool confirmed = false;
    if (step == kWriteOne) {
        confirmed = regs_[0] == cmdValue_;
    } else {
        confirmed = regs_[0] == kWriteRunEcho && regs_[1] == cmdValue_;
    }
    cmdResult_ = confirmed ? 1 : 3;
    Reset();
    return 0;
}
