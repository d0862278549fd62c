// Control requests over every code, with arbitrary input and output capacities, interleaved with
// polling rounds, stray replies and mode changes. Input and output buffers are allocated to
// exactly the lengths passed, so any access past them is caught.
//
// Input, repeated while bytes remain: an op byte, then what the op takes.
//   ops 0-3: a request: code, input length and bytes, output capacity;
//   op 4: RefreshStatus; op 5: a reply frame; op 6: a whole polling round; op 7: a mode change.
#include <cstring>
#include <memory>
#include <mutex>

#include <json/writer.h>

#include "fuzz_support.h"
#include "smd/SMDController.h"

namespace {

constexpr int kCodes[] = {206, 210, 310, 320, 801, 803, 802, 0, 1000, 311, 800, 205};
constexpr unsigned kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

bool is_query(int code) {
    return code != 206 && code != 210 && code != 310 && code != 320 && code != 801 && code != 803;
}

// Lengths as a host may pass them: small, large, and now and then negative.
int length(fuzz_support::Input& in) {
    const std::uint8_t b = in.byte();
    if (b == 0xFF) return -1 - in.byte();
    return (b & 1) ? b >> 1 : (b >> 1) * 8;
}

void request(fuzz_support::FuzzQuelvar& dev, fuzz_support::Input& in, std::uint8_t op) {
    const unsigned pick = (op >> 2) & 0x0F;
    const int code = pick < kCodeCount ? kCodes[pick] : in.i32();
    const int inLen = length(in);
    std::vector<std::uint8_t> payload = in.bytes(inLen > 0 ? static_cast<std::size_t>(inLen) : 0);
    payload.resize(inLen > 0 ? static_cast<std::size_t>(inLen) : 0);
    const int outLen = length(in);
    const std::size_t outSize = outLen > 0 ? static_cast<std::size_t>(outLen) : 0;

    std::unique_ptr<std::uint8_t[]> inBuf(new std::uint8_t[payload.size()]);
    if (!payload.empty()) std::memcpy(inBuf.get(), payload.data(), payload.size());
    std::unique_ptr<std::uint8_t[]> outBuf(new std::uint8_t[outSize]);
    std::memset(outBuf.get(), 0xA5, outSize);
    int outUsed = 0x5A5A5A5A;

    const int result = dev.DeviceIoControl(code, inBuf.get(), inLen, outBuf.get(), outLen, outUsed);

    if (code == 801) {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(dev.valuesMutex_);
            text = Json::FastWriter().write(dev.values_);
        }
        FUZZ_CHECK(outUsed == static_cast<int>(text.size()));
        if (result == 0) {
            FUZZ_CHECK(text.size() <= outSize);
            FUZZ_CHECK(std::memcmp(outBuf.get(), text.data(), text.size()) == 0);
        } else {
            FUZZ_CHECK(result == -1);
            FUZZ_CHECK(outLen < static_cast<int>(text.size()));
        }
    } else if (code == 803) {
        FUZZ_CHECK(outUsed == static_cast<int>(sizeof(void*)));
        if (outLen >= static_cast<int>(sizeof(void*))) {
            FUZZ_CHECK(result == 0);
            const Json::Value* address = nullptr;
            std::memcpy(&address, outBuf.get(), sizeof address);
            FUZZ_CHECK(address == &dev.values_);
        } else {
            FUZZ_CHECK(result == -1);
        }
    } else if (is_query(code)) {
        // The framework stand-in answers 0 and writes nothing, so what the driver stored stays.
        FUZZ_CHECK(result == 0);
        if (outLen >= 4) {
            FUZZ_CHECK(outUsed == 4);
            std::int32_t stored;
            std::memcpy(&stored, outBuf.get(), sizeof stored);
            FUZZ_CHECK(stored == dev.cmdResult_);
        } else {
            FUZZ_CHECK(outUsed == 0);
        }
    }
}

// A reply frame of the kinds the sensor sends, with words from the input; the master itself
// decides whether it belongs to the request outstanding.
void reply(fuzz_support::FuzzQuelvar& dev, fuzz_support::Input& in) {
    const std::uint8_t kind = in.byte();
    std::vector<std::uint8_t> frame;
    if (kind % 3 == 0) {
        std::uint16_t words[8];
        const unsigned n = 1 + (kind >> 2) % 8;
        for (unsigned i = 0; i < n; ++i) words[i] = in.u16();
        frame = fuzz_support::read_reply(words, n);
    } else {
        const std::uint16_t a = in.u16();
        const std::uint16_t b = in.u16();
        frame = testing_support::with_crc({1, static_cast<std::uint8_t>(kind % 3 == 1 ? 6 : 16),
                                           static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a),
                                           static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)});
    }
    const int stepBefore = dev.step_;
    dev.process(frame.data(), static_cast<unsigned>(frame.size()));
    if (stepBefore == 206 || stepBefore == 210) FUZZ_CHECK(dev.cmdResult_ == -1 || dev.cmdResult_ == 1 || dev.cmdResult_ == 3);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto controller = std::make_shared<SMDController>();
    fuzz_support::Input in(data, size);
    fuzz_support::FuzzQuelvar dev;
    dev.Init(controller, 12, Json::Value());
    dev.SetClock(fuzz_support::fixed_clock());
    // One rule and one signal, so the rounds of modes 1 and 5 evaluate something.
    dev.upRules_["温度"] = unidata::ThresholdRule("K001", 25.0f, 24.0f, false, 2);
    dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};

    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        switch (op & 7) {
            case 4:
                dev.RefreshStatus();
                break;
            case 5:
                reply(dev, in);
                break;
            case 6: {
                fuzz_support::Registers regs;
                for (auto& r : regs) r = in.u16();
                fuzz_support::polling_round(dev, regs);
                break;
            }
            case 7: {
                static const int modes[] = {1, 3, 5, 0};
                dev.b_mode_ = modes[in.byte() % 4];
                break;
            }
            default:
                request(dev, in, op);
                break;
        }
    }
    return 0;
}
