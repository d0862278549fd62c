// The controller of a device: every outward effect of a device object reaches it.
//
// The framework gives each device a controller through SMDSPDevice::Init. Whatever the device
// publishes, stores, checks, sends on its line or reports as an error is one call here, in the
// order the device makes them. Results the device receives from the framework come from here too.
// The defaults do nothing and answer as an idle framework would; a host overrides what it needs.
#pragma once

#include <string>
#include <vector>

#include "smd/Types.h"

class SMDController {
public:
    virtual ~SMDController();

    // A record published as data of the given kind. The result is ignored by drivers.
    virtual bool SendSP(int kind, const unsigned char* data, unsigned size, bool flag);
    // A record to keep in the device history.
    virtual bool SaveDeviceHistory(const unsigned char* data, unsigned size);

    // The framework's own per-signal threshold check.
    virtual bool CheckThreshold(const std::string& id, const std::string& name, float value, int arg);
    // A rule state computed by the driver.
    virtual bool CheckThresholdBool(int level, const std::string& label, const std::string& alarmId,
                                    const std::string& value, const std::string& desc, bool active,
                                    unsigned short arg);
    // An analogue change report.
    virtual bool CheckAOReport(const std::string& id, float value);
    // The batch check at the end of a round; true means an alarm changed. Default: false.
    virtual bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    // A control request the driver passes on to the framework. Its result is returned to the
    // caller unchanged; it may write out and outUsed. Default: 0, nothing written.
    virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed);

    // Serial line of the device.
    virtual bool OpenPort();
    virtual void ClosePort();
    // The device ended its exchange on the line.
    virtual void Reset();
    // Bytes to transmit. Nothing is logged for them: the Modbus request that produced them is.
    virtual bool SendData(const unsigned char* data, unsigned len);
    virtual bool SendParityData(const unsigned char* data, unsigned len, EnumParity parity);

    // A Modbus request the master has framed and is about to send. values is null for reads.
    virtual void OnRequest(int fc, int start, int count, const unsigned short* values);
    // A failed exchange, just before the device's on_error() runs. reason is one of
    // "timeout", "crc", "slave", "function", "exception", "byte count", "oversized", "unsolicited".
    virtual void OnError(const char* reason, int detail);
};
