// A cached record of arbitrary bytes, given to devices in modes 1, 3 and 5 through both forms of
// LoadFromCache; longer inputs also go in as a run of 49-byte records, so the rules and reports
// see changing values. Checked: only exactly 49 bytes are taken, and a taken record is kept
// byte for byte apart from the time stamp that round completion writes.
#include <cstring>
#include <memory>
#include <string>

#include <json/writer.h>

#include "fuzz_support.h"
#include "smd/SMDController.h"
#include "smd/Types.h"

namespace {

constexpr std::size_t kRecord = sizeof(quelvar_Data_t);
constexpr std::size_t kStamp = 7;

void setup(fuzz_support::FuzzQuelvar& dev, int mode, const unidata::Clock& clock) {
    static const auto controller = std::make_shared<SMDController>();
    dev.Init(controller, 12, Json::Value());
    dev.SetClock(clock);
    dev.b_mode_ = mode;
    dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
    dev.aiSignalIdMap_["湿度"] = {"HUMISIG01", "湿度"};
    dev.aiSignalIdMap_["波特率"] = {"BAUDSIG01", "波特率"};
    SMDVDevice::BAOSetting s;
    s.absEnable = s.pctEnable = s.periodEnable = true;
    s.absDelta = 0.5f;
    s.pctDelta = 10.0f;
    s.periodMinutes = 5.0f;
    dev.aoSettings_["TEMPSIG01"] = s;
    dev.aoSettings_["HUM6SIG11"] = s;  // found through the alias only
    dev.upRules_["温度"] = unidata::ThresholdRule("K001", 30.0f, 28.0f, false, 2);
    dev.up2Rules_["湿度"] = unidata::ThresholdRule("K002", 80.0f, 90.0f, false, 1);
    dev.lowRules_["露点温度"] = unidata::ThresholdRule("K003", 1.0f, 2.0f, false, 3);
    dev.low2Rules_["波特率"] = unidata::ThresholdRule("K004", 1.0f, 2.0f, false, 3);
}

void load(fuzz_support::FuzzQuelvar& dev, const std::uint8_t* data, std::size_t size, bool asString) {
    // An exactly sized copy: a read past the record's end is caught.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    if (size) std::memcpy(copy.get(), data, size);
    quelvar_Data_t before;
    std::memcpy(&before, &dev.data_, kRecord);

    const int taken = asString ? dev.LoadFromCache(std::string(reinterpret_cast<const char*>(copy.get()), size))
                               : dev.LoadFromCache(copy.get(), static_cast<int>(size));
    if (size == kRecord) {
        FUZZ_CHECK(taken == 1);
        FUZZ_CHECK(dev.dataReady_);
        FUZZ_CHECK(std::memcmp(&dev.data_, copy.get(), kRecord - kStamp) == 0);
        const ttime stamp = get_ttime(dev.clock().local_now());
        FUZZ_CHECK(std::memcmp(reinterpret_cast<const std::uint8_t*>(&dev.data_) + kRecord - kStamp, &stamp, kStamp) == 0);
    } else {
        FUZZ_CHECK(taken == 0);
        FUZZ_CHECK(std::memcmp(&dev.data_, &before, kRecord) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (int mode : {1, 3, 5}) {
        unidata::ManualClock clock = fuzz_support::fixed_clock();
        fuzz_support::FuzzQuelvar dev;
        setup(dev, mode, clock);
        load(dev, data, size, mode == 3);
        for (std::size_t at = 0; size > kRecord && at + kRecord <= size; at += kRecord) {
            clock.advance(61);
            load(dev, data + at, kRecord, (at / kRecord) % 2 == 1);
        }
        // What the host reads afterwards: the live values as text.
        char out[2048];
        int used = 0;
        dev.DeviceIoControl(801, nullptr, 0, out, sizeof out, used);
        FUZZ_CHECK(used > 0);
    }
    return 0;
}
