// The temperature and humidity sensor driver.
#pragma once

#include <atomic>

#include <json/value.h>

#include "quelvar/json_text.h"
#include "quelvar/quelvar_Data.h"
#include "smd/SPModbus.h"
#include "unidata/uni_data_device.h"

class quelvar : public UniDataDevice<quelvar_Data_t, SPModbus, 5156> {
public:
    using Base = UniDataDevice<quelvar_Data_t, SPModbus, 5156>;

    quelvar();
    ~quelvar() override;

    // Always throws std::out_of_range: "数据未就绪", "数据已超时" or "不支持变量".
    double Get_Value(unsigned id, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) override;
    int InitSetting(const Json::Value& settings) override;
    // Starts a round: step 11, read of register 0. Returns true.
    bool RefreshStatus() override;
    // One reply of the exchange in progress; what it means follows from step_ alone.
    int process_payload(SPModbus::tab_type tab, unsigned count) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

protected:
    // Write confirmations of steps 206 and 210.
    int confirm_write();

    // Written on the request path, read on the polling path.
    std::atomic<int> cmdResult_;
    std::atomic<int> cmdValue_;

    // Writes the 801 text; used, like values_, only under valuesMutex_.
    quelvar_text::JsonTextWriter valuesText_;
};
