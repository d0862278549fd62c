// One device object from the plug-in with its controller and data id. Every call devhost makes
// into it goes through here, one at a time (the command path waits for the polling path), and
// is told to the observers once it returns.
//
// Owns: the device object, its controller and the lock every call takes. Calls: the plug-in, and
// the run's observers once each call has returned.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/plugin_session.h"
#include "devhost/engine/Controller.h"
#include "devhost/engine/Exchange.h"
#include "devhost/engine/LineSession.h"
#include "devhost/engine/WriteWatch.h"
#include "devhost/observers/ObserverList.h"

class SMDSPDevice;
class SPModbus;

namespace devhost {

// The device object cannot be driven: the message says why.
struct DeviceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Device final : public LineSession::Party, private ExchangeSink {
public:
    // Creates the device object; throws DeviceError when it is not a Modbus device.
    Device(const qtools::PluginSession& plugin, unsigned dataId, const ObserverList& observers);
    // Deletes the device object; the plug-in must still be loaded.
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    unsigned data_id() const { return dataId_; }
    DevhostController& controller() { return *controller_; }

    // Init, InitV and InitSetting; throws DeviceError when InitSetting throws.
    void start(const Json::Value& settings);
    // LoadFromCache with a stored record; the driver's answer.
    int restore(const std::string& record);
    // RefreshStatus: the start of a round.
    int refresh();
    // Reply bytes to the master, and how the exchange stands after them. stale() is asked under
    // the device's lock: when it answers true the bytes came before a request now queued and are
    // not given to the device (nullopt).
    std::optional<ExchangeResult> process(unsigned char* data, unsigned len, const std::function<bool()>& stale) override;
    // No reply within the response timeout; the exchange as the master ended it.
    ExchangeResult timeout() override;
    // What the master reported of the write last requested, from either path.
    const WriteWatch& write_watch() const { return writeWatch_; }
    // A control request with an output buffer of outLen bytes. 801's text, and the live values
    // behind 803's address, come back as text.
    IoResult io_control(int code, const std::vector<unsigned char>& in, int outLen);

private:
    // ExchangeSink: the controller's facts, heard inside a call into the plug-in (under mutex_).
    void requested(int fc) override { writeWatch_.request(fc); }
    void published(const unsigned char* record, unsigned size) override {
        call_.published = true;
        call_.record.assign(reinterpret_cast<const char*>(record), size);
    }
    void failed(ExchangeError error, int detail) override;

    const unsigned dataId_;
    const ObserverList& observers_;
    std::shared_ptr<DevhostController> controller_;
    std::unique_ptr<SMDSPDevice> device_;
    SPModbus* modbus_ = nullptr;
    std::mutex mutex_;
    ExchangeResult call_;  // of the call under way, under mutex_
    WriteWatch writeWatch_;
};

}  // namespace devhost
