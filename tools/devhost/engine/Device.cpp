/*
 * Drives one plug-in device under a mutex and reports to the observers. While process() or
 * timeout() runs, the controller calls back through the sink and its facts gather in call_; both
 * methods clear call_ before entering the plug-in and copy it out before unlocking. start() comes
 * before any exchange, since it hands the controller to the device.
 */
#include "devhost/engine/Device.h"

#include <cstring>
#include <iostream>

#include <json/writer.h>

#include "quelvar/commands.h"
#include "smd/SPModbus.h"

namespace devhost {

namespace qc = quelvar_commands;

Device::Device(const qtools::PluginSession& plugin, unsigned dataId, const ObserverList& observers)
    : dataId_(dataId), observers_(observers), controller_(std::make_shared<DevhostController>(dataId, observers)) {
    controller_->set_sink(this);
    device_ = plugin.create();
    observers_.each([&](Observer& o) { o.created(dataId_); });
    // modbus_ is a second, non-owning view of the object device_ owns, kept because on_timeout()
    // is called through it.
    modbus_ = dynamic_cast<SPModbus*>(device_.get());
    if (modbus_ == nullptr) throw DeviceError("plug-in " + plugin.path() + ": the device is not a Modbus device");
}

Device::~Device() {
    // Deleted here rather than by member destruction, so observers hear of it afterwards and
    // writeWatch_ and call_, declared after device_, still exist while the plug-in's destructor
    // runs.
    device_.reset();
    observers_.each([&](Observer& o) { o.deleted(dataId_); });
}

void Device::start(const Json::Value& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The step callback runs with mutex_ held, so an observer must not call back into this device
    // from it.
    const qtools::StartUp s = qtools::PluginSession::start(
        *device_, controller_, dataId_, settings, [this](qtools::StartUp::Step step, const qtools::StartUp& so) {
            observers_.each([&](Observer& o) { o.started(dataId_, step, so); });
        });
    if (!s.error) return;
    std::cout.flush();
    if (s.foreign) throw DeviceError("InitSetting failed with an exception that is not a std::exception");
    throw DeviceError("InitSetting failed: " + *s.error);
}

int Device::restore(const std::string& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int result = qtools::PluginSession::restore(*device_, record);
    observers_.each([&](Observer& o) { o.restored(dataId_, record, result); });
    return result;
}

int Device::refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int result = device_->RefreshStatus();
    observers_.each([&](Observer& o) { o.refreshed(dataId_, result); });
    return result;
}

// Runs inside a plug-in call whose caller already holds mutex_; locking it again here would
// deadlock. If several failures arrive in one call, the last one stands in call_.
void Device::failed(ExchangeError error, int detail) {
    call_.error = error;
    call_.detail = detail;
    writeWatch_.error(error, detail);
}

std::optional<ExchangeResult> Device::process(unsigned char* data, unsigned len, const std::function<bool()>& stale) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Asked only after the lock is held: a command may have queued a request while this thread
    // waited for it.
    if (stale()) return std::nullopt;
    call_ = ExchangeResult{};
    const int result = device_->process(data, len);
    writeWatch_.reply(data, len);
    observers_.each([&](Observer& o) { o.processed(dataId_, data, len, result); });
    // The error outranks the driver's result: a Crc error gives Refused even when process()
    // returned kIncomplete, while an Exception error with any other result gives Complete.
    ExchangeResult r = call_;
    // An exception reply answers the request; any other error means the bytes were not taken.
    if (r.error != ExchangeError::None && r.error != ExchangeError::Exception)
        r.kind = ExchangeResult::Kind::Refused;
    else
        r.kind = result == SPModbus::kIncomplete ? ExchangeResult::Kind::Incomplete : ExchangeResult::Kind::Complete;
    return r;
}

ExchangeResult Device::timeout() {
    std::lock_guard<std::mutex> lock(mutex_);
    call_ = ExchangeResult{};
    modbus_->on_timeout();
    observers_.each([&](Observer& o) { o.timed_out(dataId_); });
    ExchangeResult r = call_;
    // Set whatever the sink heard, so a timeout never reads as Incomplete, the default kind.
    r.kind = ExchangeResult::Kind::Refused;
    return r;
}

IoResult Device::io_control(int code, const std::vector<unsigned char>& in, int outLen) {
    IoResult r;
    // outLen must not be negative, as the cast would turn it into a huge size.
    r.out.assign(static_cast<std::size_t>(outLen), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    r.result = device_->DeviceIoControl(code, in.empty() ? nullptr : in.data(), static_cast<int>(in.size()),
                                        r.out.data(), outLen, r.used);
    // The result and fits() are checked before r.used is trusted as a length.
    if (code == qc::kValuesText && r.result == 0 && r.fits(outLen)) {
        r.text.assign(reinterpret_cast<const char*>(r.out.data()), static_cast<std::size_t>(r.used));
    } else if (code == qc::kValuesAddress && r.result == 0 && r.fits(outLen) &&
               r.used == static_cast<int>(sizeof(void*))) {
        // The host reads the live values through the address, here while no round runs.
        const Json::Value* values = nullptr;
        // The buffer holds the address itself as raw bytes; memcpy reads it without assuming
        // alignment.
        std::memcpy(&values, r.out.data(), sizeof values);
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        w["emitUTF8"] = true;
        if (values != nullptr) r.text = Json::writeString(w, *values);
    }
    observers_.each([&](Observer& o) { o.io_controlled(dataId_, code, in, outLen, r); });
    return r;
}

}  // namespace devhost
