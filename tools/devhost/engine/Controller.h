// The host side of one device: owns nothing but the device's transport; calls its device's
// exchange sink, the run's observers (HostOperations) and the line's send.
//
// devhost's controller of one device: what the device's exchanges need (a record published, a
// request, why it failed) goes first to its device, typed; every host operation the plug-in calls
// is handed, typed and with the device's data id, to the run's observers; the framed requests go
// to the line.
// The results the device receives are those of an idle framework (batch check false, control
// request 0 with nothing written, port opened).
#pragma once

#include <functional>

#include "devhost/engine/Exchange.h"
#include "devhost/observers/ObserverList.h"
#include "smd/SMDController.h"

namespace devhost {

class DevhostController : public SMDController {
public:
    using Transport = std::function<void(const unsigned char*, unsigned)>;

    DevhostController(unsigned dataId, const ObserverList& observers) : dataId_(dataId), observers_(observers) {}

    // Where SendData puts the frames; set before the device's first request.
    void set_transport(Transport t) { transport_ = std::move(t); }
    // Who hears the exchange's facts first, typed (the device); set before its first call.
    void set_sink(ExchangeSink* sink) { sink_ = sink; }

    bool SendSP(int kind, const unsigned char* data, unsigned size, bool flag) override;
    bool SaveDeviceHistory(const unsigned char* data, unsigned size) override;
    bool CheckThreshold(const std::string& id, const std::string& name, float value, int arg) override;
    bool CheckThresholdBool(int level, const std::string& label, const std::string& alarmId, const std::string& value,
                            const std::string& desc, bool active, unsigned short arg) override;
    bool CheckAOReport(const std::string& id, float value) override;
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules) override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) override;
    bool OpenPort() override;
    void ClosePort() override;
    void Reset() override;
    bool SendData(const unsigned char* data, unsigned len) override;
    bool SendParityData(const unsigned char* data, unsigned len, EnumParity parity) override;
    void OnRequest(int fc, int start, int count, const unsigned short* values) override;
    void OnError(const char* reason, int detail) override;

private:
    const unsigned dataId_;
    const ObserverList& observers_;
    Transport transport_;
    ExchangeSink* sink_ = nullptr;
};

}  // namespace devhost
