// The device classes of the framework, as far as a driver reaches them: every service forwards
// to the device's controller, and answers as an idle framework would when there is none.
#include "smd/SMDSPDevice.h"
#include "smd/SMDVDevice.h"
#include "smd/VDeviceInterface.h"

// --- VDeviceInterface -------------------------------------------------------------------------

int VDeviceInterface::LoadFromCache(const unsigned char*, int) { return 0; }
int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& outUsed) {
    // Pairs the -1 with a zero length, so a caller that reads outUsed after a refusal finds no
    // output bytes.
    outUsed = 0;
    return -1;
}
void VDeviceInterface::RoundDone() {}
VDeviceInterface::~VDeviceInterface() = default;

// --- SMDVDevice -------------------------------------------------------------------------------

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

// Without a controller this answers 0 and leaves outUsed as passed in, unlike the root default,
// which zeroes it and returns -1.
int SMDVDevice::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) {
    // The locked pointer c keeps the controller alive until the call returns, even if the host
    // drops its last reference meanwhile. The other forwarding methods rely on the same pattern.
    if (auto c = controller()) return c->DeviceIoControl(code, in, inLen, out, outLen, outUsed);
    return 0;
}

void SMDVDevice::Reset() {}

// Stores only the id: parent and settings are ignored and controller_ is left unset, so a device
// set up this way alone gets the no-controller answers from its services.
bool SMDVDevice::InitV(SMDVDevice*, unsigned id, const Json::Value&) {
    dataId_ = id;
    return true;
}

bool SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned id, const Json::Value&) {
    // Held weakly: the device does not own its controller, so a controller that owns its device
    // forms no cycle.
    controller_ = std::move(controller);
    dataId_ = id;
    return true;
}

bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == deviceType_; }

bool SMDVDevice::SendSP(int kind, const unsigned char* data, unsigned size, bool flag) {
    if (auto c = controller()) return c->SendSP(kind, data, size, flag);
    return false;
}
bool SMDVDevice::SendDelayData(int) { return false; }
bool SMDVDevice::SendDoData(int, char) { return false; }
int SMDVDevice::ReadDi(int) { return 0; }
float SMDVDevice::ReadAi(int) { return 0.0f; }
// Throws because any double returned here could pass for a reading.
double SMDVDevice::Get_SP_Value(unsigned, const std::string&) { throw std::out_of_range("不支持变量"); }

bool SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned size) {
    if (auto c = controller()) return c->SaveDeviceHistory(data, size);
    return false;
}
bool SMDVDevice::CheckThreshold(const std::string& id, const std::string& name, const float& value, int arg) {
    if (auto c = controller()) return c->CheckThreshold(id, name, value, arg);
    return false;
}
bool SMDVDevice::CheckThresholdBool(int level, const std::string& label, const std::string& alarmId,
                                    const std::string& value, const std::string& desc, bool active,
                                    unsigned short arg) {
    if (auto c = controller()) return c->CheckThresholdBool(level, label, alarmId, value, desc, active, arg);
    return false;
}
bool SMDVDevice::CheckAOReport(const std::string& id, float value) {
    if (auto c = controller()) return c->CheckAOReport(id, value);
    return false;
}
// False means no alarm changed, so a device without a controller ends its round as if nothing had.
bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    if (auto c = controller()) return c->DoBatchCheckThreshold(rules);
    return false;
}

// --- SMDSPDevice ------------------------------------------------------------------------------

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() {
    // Cleared before the controller is told, so a controller that queries IsProcessing() during
    // its Reset() already sees false. In SPModbus, outstanding() tests this flag: a reply arriving
    // afterwards fails as "unsolicited" and a timeout is ignored.
    processing_ = false;
    if (auto c = controller()) c->Reset();
}

bool SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned id, const Json::Value& setting) {
    return SMDVDevice::Init(std::move(controller), id, setting);
}

bool SMDSPDevice::RefreshStatus() { return true; }
int SMDSPDevice::process(unsigned char*, unsigned) { return 0; }
bool SMDSPDevice::IsProcessing() { return processing_; }
bool SMDSPDevice::IsStalled() { return false; }

// SPModbus::begin_request() marks its request outstanding before it calls this, so a reply
// delivered from inside the call is already matched to it.
bool SMDSPDevice::SendData(const unsigned char* data, unsigned len) {
    if (auto c = controller()) return c->SendData(data, len);
    return false;
}
bool SMDSPDevice::SendParityData(const unsigned char* data, unsigned len, EnumParity parity) {
    if (auto c = controller()) return c->SendParityData(data, len, parity);
    return false;
}
bool SMDSPDevice::OpenPort() {
    if (auto c = controller()) return c->OpenPort();
    return false;
}
void SMDSPDevice::ClosePort() {
    if (auto c = controller()) c->ClosePort();
}
