// The temperature and humidity sensor driver.
#pragma once

#include <atomic>
#include <mutex>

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
    // One reply of the exchange in progress; what it means follows from step_ alone. Judged and
    // followed by the next request under exchangeMutex_, so a write command never comes between;
    // round completion runs after the mutex is released.
    int process_payload(SPModbus::tab_type tab, unsigned count) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

protected:
    // Write confirmations of steps 206 and 210; the caller holds exchangeMutex_.
    int confirm_write();
    // A 206 or 210 whose input cannot be sent: the outcome becomes -1, nothing else changes.
    // Returns -1.
    int refuse_write();

    // Written on the request path, read on the polling path.
    std::atomic<int> cmdResult_;
    std::atomic<int> cmdValue_;

    // Writes the 801 text; used, like values_, only under valuesMutex_.
    quelvar_text::JsonTextWriter valuesText_;

    // Hands the exchange over between the two host paths: a step and the request it belongs to
    // (with cmdValue_ for a write) change together, so a reply is always judged by the step of the
    // request that produced it. Held only around driver state and the master's request calls,
    // never while the host's threshold, report or publishing operations run; the host must not
    // deliver a reply from inside SendData.
    std::mutex exchangeMutex_;
};
