// A device as the framework's data and alarm layer sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "smd/SMDController.h"
#include "smd/VDeviceInterface.h"
#include "smd/Types.h"

class SMDVDevice : public VDeviceInterface {
public:
    // Analogue change report setting of one signal. Every field starts at zero, whether the
    // setting is default-constructed or value-initialised by indexing aoSettings_.
    struct BAOSetting {
        bool absEnable = false;
        float absDelta = 0.0f;
        bool pctEnable = false;
        float pctDelta = 0.0f;
        bool periodEnable = false;
        float periodMinutes = 0.0f;
        std::uint32_t lastReportTime = 0;
        float lastValue = 0.0f;
    };

    SMDVDevice();
    ~SMDVDevice() override;

    // Passes the request to the controller and returns its result unchanged.
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) override;

    virtual void Reset();
    // Initialisation as a child of another virtual device; sets the data id.
    virtual bool InitV(SMDVDevice* parent, unsigned id, const Json::Value& setting);
    // Initialisation with the device's controller; sets the data id.
    virtual bool Init(std::weak_ptr<SMDController> controller, unsigned id, const Json::Value& setting);
    // Reads the framework's own keys of the device settings (analogue report settings under
    // "aoSetting"). Returns 1; throws what jsoncpp throws for a value of the wrong type.
    virtual int InitSetting(const Json::Value& setting);
    virtual bool IsSupportDevice(const std::string& type) const;
    virtual SMDVDevice* GetChildVDevice(unsigned /*id*/) { return nullptr; }
    virtual std::vector<SMDVDevice*> GetAllChildVDevices() { return {}; }
    virtual bool SendSP(int kind, const unsigned char* data, unsigned size, bool flag);
    virtual bool SendDelayData(int delay);
    virtual bool SendDoData(int index, char value);
    virtual int ReadDi(int index);
    virtual float ReadAi(int index);
    virtual double Get_SP_Value(unsigned id, const std::string& name);

    // Framework services a driver calls; each reaches the controller.
    bool SaveDeviceHistory(const unsigned char* data, unsigned size);
    bool CheckThreshold(const std::string& id, const std::string& name, const float& value, int arg);
    bool CheckThresholdBool(int level, const std::string& label, const std::string& alarmId,
                            const std::string& value, const std::string& desc, bool active,
                            unsigned short arg);
    bool CheckAOReport(const std::string& id, float value);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);

protected:
    // The controller, or null when none was given or it is gone.
    std::shared_ptr<SMDController> controller() const { return controller_.lock(); }

    std::map<std::string, BAOSetting> aoSettings_;
    std::map<std::string, int> thresholdLevels_;
    std::map<std::string, float> thresholdValues_;
    std::uint16_t roundStatus_ = 0;
    boost::posix_time::ptime lastUpdate_;
    // Written on the polling path, read on the request path.
    std::atomic<bool> dataReady_{false};
    std::vector<rule_value> ruleValues_;
    bool alarmChanged_ = false;

private:
    std::weak_ptr<SMDController> controller_;
};
