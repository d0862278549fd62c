// A controller that turns every call it receives into one JSON event, {"op": ..., ...}, and
// hands it to a sink in the order of the calls. Tests record the events and compare the list
// whole; a runner prints them, stores them or writes them as JSON Lines.
//
// Results the device receives come from the hooks below; unset hooks answer as an idle
// framework would (batch check false, control request 0, port opened, threshold calls true).
#pragma once

#include <functional>
#include <string>

#include <json/value.h>

#include "smd/SMDController.h"

class JsonEventController : public SMDController {
public:
    using Sink = std::function<void(const Json::Value&)>;

    explicit JsonEventController(Sink sink = {});

    // Hooks that steer the results the device receives.
    std::function<bool(const std::vector<rule_value>&)> onBatchCheck;
    std::function<int(int code, const void* in, int inLen, void* out, int outLen, int& outUsed)> onDeviceIoControl;
    std::function<bool()> onOpenPort;
    // Runs inside the device's CheckThresholdBool, before the event is recorded; default: true.
    std::function<bool(int level, const std::string& label, const std::string& alarmId, const std::string& value,
                       const std::string& desc, bool active, unsigned short arg)>
        onCheckThresholdBool;
    // Runs inside the device's Reset, after the event is recorded: a host may start the next
    // round or send a queued command from there.
    std::function<void()> onReset;
    // Transport for the framed bytes; without it they go nowhere. A master that answers at once
    // delivers the reply from here, inside the device's request.
    std::function<bool(const unsigned char*, unsigned)> onSendData;

    bool SendSP(int kind, const unsigned char* data, unsigned size, bool flag) override;
    bool SaveDeviceHistory(const unsigned char* data, unsigned size) override;
    bool CheckThreshold(const std::string& id, const std::string& name, float value, int arg) override;
    bool CheckThresholdBool(int level, const std::string& label, const std::string& alarmId,
                            const std::string& value, const std::string& desc, bool active,
                            unsigned short arg) override;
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

protected:
    virtual void emit(const Json::Value& event);

private:
    Sink sink_;
};

// {"op": op}: an event before its fields.
Json::Value make_event(const char* op);

// Lower-case hex of a byte block, as the events carry binary data.
std::string to_hex(const unsigned char* data, unsigned len);
