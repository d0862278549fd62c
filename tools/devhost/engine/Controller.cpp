/*
 * Answers the host calls of one device's plug-in with fixed results and passes on what they carry.
 * Where a call matters to the running exchange, the sink hears of it before the observers do; the
 * other host operations go to the observers alone. Frames to send take a separate path to the
 * transport and reach neither.
 */
#include "devhost/engine/Controller.h"

namespace devhost {

bool DevhostController::SendSP(int kind, const unsigned char* data, unsigned size, bool flag) {
    // The sink gets the record's bytes without kind and flag, and comes first, so an observer that
    // looks at the device finds the record already handed over.
    if (sink_) sink_->published(data, size);
    observers_.each([&](Observer& o) { o.sent_sp(dataId_, kind, data, size, flag); });
    return true;
}

bool DevhostController::SaveDeviceHistory(const unsigned char* data, unsigned size) {
    observers_.each([&](Observer& o) { o.saved_history(dataId_, data, size); });
    return true;
}

bool DevhostController::CheckThreshold(const std::string& id, const std::string& name, float value, int arg) {
    observers_.each([&](Observer& o) { o.threshold_checked(dataId_, id, name, value, arg); });
    return true;
}

bool DevhostController::CheckThresholdBool(int level, const std::string& label, const std::string& alarmId,
                                           const std::string& value, const std::string& desc, bool active,
                                           unsigned short arg) {
    const ThresholdState state{level, label, alarmId, value, desc, active, arg};
    observers_.each([&](Observer& o) { o.threshold_state(dataId_, state); });
    return true;
}

bool DevhostController::CheckAOReport(const std::string& id, float value) {
    observers_.each([&](Observer& o) { o.ao_reported(dataId_, id, value); });
    return true;
}

// Answers false, unlike the checks of single values above, which answer true.
bool DevhostController::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    observers_.each([&](Observer& o) { o.batch_checked(dataId_, rules, false); });
    return false;
}

// The last argument tells the observers the same result 0 that the plug-in receives; the output
// buffer and its used count stay untouched.
int DevhostController::DeviceIoControl(int code, const void* in, int inLen, void*, int outLen, int&) {
    observers_.each([&](Observer& o) { o.host_io_control(dataId_, code, in, inLen, outLen, 0); });
    return 0;
}

bool DevhostController::OpenPort() {
    observers_.each([&](Observer& o) { o.port_opened(dataId_); });
    return true;
}

void DevhostController::ClosePort() {
    observers_.each([&](Observer& o) { o.port_closed(dataId_); });
}

void DevhostController::Reset() {
    observers_.each([&](Observer& o) { o.reset(dataId_); });
}

bool DevhostController::SendData(const unsigned char* data, unsigned len) {
    if (transport_) transport_(data, len);
    return true;
}

// The parity is dropped: the frame takes the same way as one sent without it.
bool DevhostController::SendParityData(const unsigned char* data, unsigned len, EnumParity) {
    return SendData(data, len);
}

void DevhostController::OnRequest(int fc, int start, int count, const unsigned short* values) {
    if (sink_) sink_->requested(fc);
    observers_.each([&](Observer& o) { o.request(dataId_, fc, start, count, values); });
}

void DevhostController::OnError(const char* reason, int detail) {
    // The sink gets the reason as a typed value, the observers the text as the plug-in gave it.
    if (sink_) sink_->failed(exchange_error(reason), detail);
    observers_.each([&](Observer& o) { o.error(dataId_, reason, detail); });
}

}  // namespace devhost
