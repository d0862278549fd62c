// The process form of quelvar.so, loaded the way the unit's host loads it: into a process that
// already holds the host library (this test program links libsmdhost, so its symbols are global).
// A whole round through it must give the same events as through the stand-in form.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "quelvar/quelvar_Data.h"
#include "smd/Provider.h"
#include "smd/SPModbus.h"
#include "support/events.h"
#include "support/frames.h"
#include "support/round.h"

using namespace testing_support;

namespace {

// One plug-in file, loaded as devhost loads it (RTLD_LOCAL, every symbol resolved at once).
class LoadedPlugin {
public:
    explicit LoadedPlugin(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) error_ = dlerror();
    }
    ~LoadedPlugin() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    const std::string& error() const { return error_; }
    std::unique_ptr<SMDSPDevice> create() const {
        auto entry = reinterpret_cast<get_providers_fn>(dlsym(handle_, "get_providers"));
        if (entry == nullptr) return nullptr;
        auto list = entry();
        if (list.size() != 1) return nullptr;
        auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(list[0]);
        return std::unique_ptr<SMDSPDevice>(provider ? provider->create() : nullptr);
    }

private:
    void* handle_;
    std::string error_;
};

// One round on default registers; the events without the round's wall-clock time (the record's
// update stamp), which the dlopened driver takes from the real clock.
std::vector<std::string> round_events(const char* path) {
    LoadedPlugin plugin(path);
    EXPECT_EQ(plugin.error(), "");
    auto dev = plugin.create();
    EXPECT_NE(dev, nullptr);
    if (dev == nullptr) return {};
    Recorder rec;
    dev->Init(rec.controller, 7, Json::Value());
    testing::internal::CaptureStdout();  // round completion traces
    dev->RefreshStatus();
    std::vector<int> results;
    for (Bytes& reply : round_replies(default_registers()))
        results.push_back(dev->process(reply.data(), static_cast<unsigned>(reply.size())));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));  // 0: the round is complete
    const std::size_t stampAt = 2 * offsetof(quelvar_Data_t, update_year);  // in hex digits
    for (Json::Value& e : rec.events) {
        if (e.isMember("data")) e["data"] = e["data"].asString().substr(0, stampAt);
    }
    return canonical(rec.events);
}

}  // namespace

TEST(HostLink, ProcessFormRunsARoundLikeTheStandInForm) {
    const auto viaProcess = round_events(QUELVAR_PROCESS_PLUGIN_PATH);
    const auto viaStandIn = round_events(QUELVAR_PLUGIN_PATH);
    ASSERT_FALSE(viaProcess.empty());
    EXPECT_EQ(viaProcess, viaStandIn);
    // The round reached the host: a record was sent.
    bool sent = false;
    for (const auto& e : viaProcess) sent = sent || e.find("\"op\":\"SendSP\"") != std::string::npos;
    EXPECT_TRUE(sent) << viaProcess.size() << " events";
}
