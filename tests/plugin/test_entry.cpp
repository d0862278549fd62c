// The plug-in as a host sees it: loaded with dlopen, entered through get_providers, and driven
// only through the host's classes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "smd/Provider.h"
#include "smd/SPModbus.h"
#include "support/events.h"
#include "support/frames.h"

using namespace testing_support;

namespace {

// Loads the plug-in afresh for each test and unloads it afterwards. Providers and drivers have
// their code inside the library, so they must be destroyed before TearDown. The tests hold them in
// locals, which die when the test body returns, ahead of dlclose.
class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved symbol fail here with a dlerror text instead of at a later
        // call. RTLD_LOCAL keeps the library's symbols out of the global scope, so get_providers
        // has to be looked up through handle_.
        handle_ = dlopen(QUELVAR_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        void* sym = dlsym(handle_, "get_providers");
        ASSERT_NE(sym, nullptr) << dlerror();
        get_providers_ = reinterpret_cast<get_providers_fn>(sym);
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so the handle can still be
        // null.
        if (handle_ != nullptr) dlclose(handle_);
    }

    // A gtest ASSERT needs a function returning void, so a wrong count is reported with EXPECT and
    // answered with null. A provider of another type gives null too, and callers assert on the
    // result.
    std::shared_ptr<SMDSPDeviceProvider> provider() {
        auto list = get_providers_();
        EXPECT_EQ(list.size(), 1u);
        if (list.size() != 1) return nullptr;
        return std::dynamic_pointer_cast<SMDSPDeviceProvider>(list[0]);
    }

    get_providers_fn get_providers_ = nullptr;

private:
    void* handle_ = nullptr;
};

// process gets a writable copy that is gone when the call returns, and the caller's frame stays as
// it was.
int feed(SMDSPDevice& dev, const Bytes& frame) {
    Bytes copy = frame;
    return dev.process(copy.data(), static_cast<unsigned>(copy.size()));
}

}  // namespace

TEST_F(PluginFixture, EachCallGivesOneNewProvider) {
    auto first = get_providers_();
    auto second = get_providers_();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_NE(first[0], nullptr);
    ASSERT_NE(second[0], nullptr);
    // Both vectors are still alive, so differing addresses really mean two objects and not one
    // address used twice.
    EXPECT_NE(first[0].get(), second[0].get());
    // The vector holds the only reference.
    EXPECT_EQ(first[0].use_count(), 1);
    EXPECT_EQ(second[0].use_count(), 1);
    EXPECT_NE(std::dynamic_pointer_cast<SMDSPDeviceProvider>(first[0]), nullptr);
}

TEST_F(PluginFixture, CreateGivesIndependentSensorDrivers) {
    auto p = provider();
    ASSERT_NE(p, nullptr);
    // create hands over a raw pointer that the caller has to delete.
    std::unique_ptr<SMDSPDevice> a(p->create());
    std::unique_ptr<SMDSPDevice> b(p->create());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->DeviceType(), "quelvar");
    EXPECT_TRUE(a->IsSupportDevice("quelvar"));
    EXPECT_NE(dynamic_cast<SPModbus*>(a.get()), nullptr);

    Recorder ra, rb;
    a->Init(ra.controller, 5, Json::Value());
    b->Init(rb.controller, 6, Json::Value());
    EXPECT_EQ(a->DataId(), 5u);
    EXPECT_EQ(b->DataId(), 6u);

    // Drive a through three replies; b stays at the start of its own round.
    a->RefreshStatus();
    b->RefreshStatus();
    // Each accepted reply answers 1 and sends the next read, so three replies leave four requests.
    // The reply sizes follow the counts requested: one register, one register, then two.
    EXPECT_EQ(feed(*a, read_reply(1, {253})), 1);
    EXPECT_EQ(feed(*a, read_reply(1, {456})), 1);
    EXPECT_EQ(feed(*a, read_reply(1, {1, 4})), 1);
    EXPECT_EQ(ra.only({"request"}), canonical({
                                        R"({"op":"request","fc":3,"start":0,"count":1})",
                                        R"({"op":"request","fc":3,"start":1,"count":1})",
                                        R"({"op":"request","fc":3,"start":2,"count":2})",
                                        R"({"op":"request","fc":3,"start":4,"count":4})",
                                    }));
    // Although a is three replies further on, b has sent only its first read. Round state shared
    // between drivers would show up here.
    EXPECT_EQ(rb.take(), canonical({R"({"op":"request","fc":3,"start":0,"count":1})"}));
    EXPECT_EQ(feed(*b, read_reply(1, {100})), 1);
    EXPECT_EQ(rb.take(), canonical({R"({"op":"request","fc":3,"start":1,"count":1})"}));
}

TEST_F(PluginFixture, DriversOutliveTheirProvider) {
    std::unique_ptr<SMDSPDevice> dev;
    {
        auto list = get_providers_();
        ASSERT_EQ(list.size(), 1u);
        // The weak pointer watches the provider without keeping it alive. Both list and p hold
        // references, so both must be released before it can expire.
        std::weak_ptr<Provider> watch = list[0];
        auto p = std::dynamic_pointer_cast<SMDSPDeviceProvider>(list[0]);
        ASSERT_NE(p, nullptr);
        dev.reset(p->create());
        list.clear();
        p.reset();
        EXPECT_TRUE(watch.expired());
    }
    ASSERT_NE(dev, nullptr);
    Recorder rec;
    dev->Init(rec.controller, 8, Json::Value());
    EXPECT_EQ(dev->DeviceType(), "quelvar");
    EXPECT_TRUE(dev->RefreshStatus());
    EXPECT_EQ(feed(*dev, read_reply(1, {253})), 1);
    EXPECT_EQ(rec.only({"request"}).size(), 2u);
}

TEST_F(PluginFixture, DriverIsDestroyedThroughItsBaseWithoutSideEffects) {
    auto p = provider();
    ASSERT_NE(p, nullptr);
    Recorder rec;
    SMDSPDevice* dev = p->create();
    dev->Init(rec.controller, 1, Json::Value());
    VDeviceInterface* root = dev;
    // Deleting through the root interface relies on its virtual destructor. No round was started,
    // so an event found below could come only from Init or from destruction.
    delete root;  // no port closed, nothing saved or sent
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(rec.frames.empty());
}

TEST_F(PluginFixture, CachedRecordThroughTheHostInterface) {
    auto p = provider();
    ASSERT_NE(p, nullptr);
    std::unique_ptr<VDeviceInterface> dev(p->create());
    // Lengths one below and one above 49 are both refused with 0, so the record length must match
    // exactly.
    EXPECT_EQ(dev->LoadFromCache(std::string(48, '\0')), 0);
    EXPECT_EQ(dev->LoadFromCache(std::string(50, '\0')), 0);
    testing::internal::CaptureStdout();  // round completion traces
    EXPECT_EQ(dev->LoadFromCache(std::string(49, '\0')), 1);
    testing::internal::GetCapturedStdout();
}
