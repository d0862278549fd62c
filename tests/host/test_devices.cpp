// The host's device classes as a driver reaches them: each service is one event at the
// controller, results come back unchanged, and without a controller the answers are idle ones.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "smd/SPModbus.h"
#include "smd/Types.h"
#include "support/events.h"

using namespace testing_support;

namespace {

// The smallest device a driver could be: the host's classes and nothing of its own.
class BareDevice : public SPModbus {
public:
    using SMDVDevice::dataReady_;
    // Accepts any payload without looking at it; no test here feeds a reply. on_error stays the
    // base class's, which a later test calls.
    int process_payload(tab_type, unsigned) override { return 1; }
};

}  // namespace

TEST(HostDevice, EveryServiceIsOneEventInCallOrder) {
    Recorder rec;
    BareDevice dev;
    // The first event expected below is SendSP, so Init itself must not produce one.
    dev.Init(rec.controller, 3, Json::Value());

    // Chosen for the hex text in the events: 0x01 must keep its leading zero, and 0xAB and 0xFF
    // must come out as two lower-case digits, giving "01abff".
    const unsigned char record[] = {0x01, 0xAB, 0xFF};
    const std::vector<rule_value> rules(2);
    const unsigned char in[] = {0x05, 0x00};
    unsigned char out[4] = {};
    int outUsed = -1;

    dev.SendSP(5156, record, sizeof record, false);
    dev.SaveDeviceHistory(record, sizeof record);
    dev.CheckThreshold("0401101001", "温度", 25.5f, 1);
    dev.CheckThresholdBool(2, "温度", "0401101001", "30", "温度过高", true, 7);
    dev.CheckAOReport("0461101011", 45.5f);
    dev.DoBatchCheckThreshold(rules);
    dev.DeviceIoControl(802, in, sizeof in, out, sizeof out, outUsed);
    dev.OpenPort();
    dev.ClosePort();
    dev.Reset();

    // The list is compared as a whole, so a missing, doubled or reordered event fails. canonical()
    // brings the expected JSON to the recorder's form, which is why the line break inside one of
    // the texts does not matter. With no handler set, the control call's result is 0.
    EXPECT_EQ(rec.take(),
              canonical({
                  R"({"op":"SendSP","kind":5156,"size":3,"data":"01abff"})",
                  R"({"op":"SaveDeviceHistory","size":3,"data":"01abff"})",
                  R"({"op":"CheckThreshold","id":"0401101001","name":"温度","value":25.5,"arg":1})",
                  R"({"op":"CheckThresholdBool","level":2,"label":"温度","alarmId":"0401101001","value":"30",
                      "desc":"温度过高","active":true,"arg":7})",
                  R"({"op":"CheckAOReport","id":"0461101011","value":45.5})",
                  R"({"op":"DoBatchCheckThreshold","count":2})",
                  R"({"op":"HostDeviceIoControl","code":802,"inLen":2,"in":"0500","outLen":4,"result":0})",
                  R"({"op":"OpenPort"})",
                  R"({"op":"ClosePort"})",
                  R"({"op":"Reset"})",
              }));
    // SendSP is recorded as an event and does not count as a frame on the line.
    EXPECT_TRUE(rec.frames.empty());
}

TEST(HostDevice, ResultsOfTheFrameworkReachTheDeviceUnchanged) {
    Recorder rec;
    BareDevice dev;
    dev.Init(rec.controller, 3, Json::Value());
    // True for exactly one rule, so the calls with one and two rules below get different answers
    // from the same handler. A fixed result in the device would fail one of them.
    rec.controller->onBatchCheck = [](const std::vector<rule_value>& r) { return r.size() == 1; };
    rec.controller->onOpenPort = [] { return false; };
    // Uses all three ways back to the caller: the buffer, the used length and the return value.
    // Code 41 must come back as 42, with 0x5A in the first byte and a used length of 1.
    rec.controller->onDeviceIoControl = [](int code, const void*, int, void* out, int outLen, int& outUsed) {
        if (outLen >= 1) static_cast<unsigned char*>(out)[0] = 0x5A;
        outUsed = 1;
        return code + 1;
    };

    EXPECT_TRUE(dev.DoBatchCheckThreshold(std::vector<rule_value>(1)));
    EXPECT_FALSE(dev.DoBatchCheckThreshold(std::vector<rule_value>(2)));
    EXPECT_FALSE(dev.OpenPort());
    unsigned char out[4] = {};
    int outUsed = 0;
    EXPECT_EQ(dev.DeviceIoControl(41, nullptr, 0, out, sizeof out, outUsed), 42);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(outUsed, 1);
}

TEST(HostDevice, WithoutAControllerEveryServiceAnswersIdle) {
    const unsigned char record[] = {1};
    unsigned char out[4] = {};
    int outUsed = 9;
    // Shared by both blocks below, so a device whose controller has gone must answer just like one
    // that never had any.
    auto check = [&](BareDevice& dev) {
        EXPECT_FALSE(dev.SendSP(5156, record, 1, false));
        EXPECT_FALSE(dev.SaveDeviceHistory(record, 1));
        EXPECT_FALSE(dev.CheckThreshold("a", "b", 1.0f, 1));
        EXPECT_FALSE(dev.CheckThresholdBool(1, "a", "b", "c", "d", true, 0));
        EXPECT_FALSE(dev.CheckAOReport("a", 1.0f));
        EXPECT_FALSE(dev.DoBatchCheckThreshold({}));
        EXPECT_EQ(dev.DeviceIoControl(802, nullptr, 0, out, sizeof out, outUsed), 0);
        EXPECT_FALSE(dev.OpenPort());
        dev.ClosePort();
        dev.Reset();
        // The request is within range, so the answer is 0 and not a refusal, even though there is
        // nobody to send it.
        EXPECT_EQ(dev.modbus_read_registers(0, 1), 0);
    };
    {
        SCOPED_TRACE("never given one");
        BareDevice dev;
        check(dev);
    }
    {
        SCOPED_TRACE("controller gone");
        BareDevice dev;
        {
            // This block holds the owning pointer. When it closes, the controller is destroyed
            // while the device lives on, provided the device keeps no ownership of it; Init takes
            // a weak pointer.
            auto controller = std::make_shared<JsonEventController>();
            dev.Init(controller, 1, Json::Value());
        }
        check(dev);
    }
}

TEST(HostDevice, InlineMembersOfTheInterface) {
    BareDevice dev;
    // An empty weak pointer is accepted, and the data id is still stored.
    dev.Init(std::weak_ptr<SMDController>(), 77, Json::Value());
    // Through a const reference to the interface, so DataId, DeviceType and Get_Value must stay
    // callable on a const object.
    const VDeviceInterface& v = dev;
    EXPECT_EQ(v.DataId(), 77u);
    EXPECT_EQ(v.DeviceType(), "");
    EXPECT_FALSE(dev.UseControllerDb());
    EXPECT_EQ(dev.GetChildVDevice(1), nullptr);
    EXPECT_TRUE(dev.GetAllChildVDevices().empty());
    EXPECT_FALSE(dev.dataReady_);

    try {
        // A plain return is a failure. Any exception other than out_of_range would pass the
        // handler below and fail the test as well.
        v.Get_Value(77, "温度");
        ADD_FAILURE() << "Get_Value returned";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }

    testing::internal::CaptureStdout();
    // The qualified name calls the base version directly, without virtual dispatch. Capture has to
    // start before it, and reading the captured text ends the capture.
    const int result = dev.SPModbus::on_error();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\n");
    EXPECT_EQ(result, 0);
}

TEST(HostDevice, InitVSetsTheDataIdOnly) {
    Recorder rec;
    BareDevice parent, child;
    parent.Init(rec.controller, 1, Json::Value());
    // The child gets a parent and an id but no controller of its own, and neither this call nor
    // the parent's Init may leave an event.
    EXPECT_TRUE(child.InitV(&parent, 9, Json::Value()));
    EXPECT_EQ(child.DataId(), 9u);
    EXPECT_TRUE(rec.events.empty());
}

TEST(HostTypes, TimeStampSplitsIntoSevenBytes) {
    using boost::gregorian::date;
    using boost::posix_time::ptime;
    using boost::posix_time::time_duration;
    struct Row {
        const char* what;
        ptime t;
        ttime want;
    };
    // Milliseconds are cut off, not rounded: 12:00:00.999 stays 12:00:00. Special values have no
    // calendar fields to split, so all six come out as 0.
    const Row rows[] = {
        {"ordinary", ptime(date(2024, 3, 5), time_duration(7, 4, 9)), {2024, 3, 5, 7, 4, 9}},
        {"last second of a year", ptime(date(1999, 12, 31), time_duration(23, 59, 59)), {1999, 12, 31, 23, 59, 59}},
        {"fractions dropped", ptime(date(2024, 2, 29), time_duration(12, 0, 0) + boost::posix_time::millisec(999)),
         {2024, 2, 29, 12, 0, 0}},
        {"not a date time", ptime(boost::posix_time::not_a_date_time), {0, 0, 0, 0, 0, 0}},
        {"positive infinity", ptime(boost::posix_time::pos_infin), {0, 0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ttime got = get_ttime(row.t);
        EXPECT_EQ(got.year, row.want.year);
        EXPECT_EQ(got.month, row.want.month);
        EXPECT_EQ(got.day, row.want.day);
        EXPECT_EQ(got.hour, row.want.hour);
        EXPECT_EQ(got.minute, row.want.minute);
        EXPECT_EQ(got.second, row.want.second);
    }
    // The byte image: 16-bit year in the machine's order, then one byte each.
    const ttime t = get_ttime(ptime(date(2024, 3, 5), time_duration(7, 4, 9)));
    // Two bytes of year and five single bytes make seven. Copying them out checks the layout that
    // code sending the raw struct would depend on, without casting pointers.
    unsigned char bytes[7];
    std::memcpy(bytes, &t, sizeof bytes);
    std::uint16_t year;
    // Read back in native order, so the comparison with 2024 holds on machines of either byte
    // order.
    std::memcpy(&year, bytes, 2);
    EXPECT_EQ(year, 2024);
    EXPECT_EQ(std::vector<unsigned char>(bytes + 2, bytes + 7), (std::vector<unsigned char>{3, 5, 7, 4, 9}));
}
