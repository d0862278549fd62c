// The temperature and humidity sensor driver.
#pragma once

#include <atomic>
#include <cstddef>

#include <json/value.h>

#include "quelvar/exchange.h"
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
    // One reply of the exchange in progress; what it means follows from the exchange step alone.
    // No lock is held while the host is called: the host may deliver the next reply from inside
    // the request call, or call back from Reset.
    int process_payload(SPModbus::tab_type tab, unsigned count) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

protected:
    // Write confirmations of steps 206 and 210.
    int confirm_write(int step);
    // A write's step and pending outcome, before the port is opened; returns its exchange.
    quelvar_exchange::Exchange::State begin_write(int step);
    // A 206 or 210 whose input cannot be sent: the outcome becomes -1, nothing else changes.
    // Returns -1.
    int refuse_write();

    // Written on the request path, read on the polling path.
    std::atomic<int> cmdResult_;
    std::atomic<int> cmdValue_;

    // Writes the 801 text; used, like values_, only under valuesMutex_.
    quelvar_text::JsonTextWriter valuesText_;
    // The writer's last text: still values_'s while GenJsonData has not rebuilt values_ since, no
    // 803 address has been handed out (whoever holds it may change values_ at any time) and no
    // subclass regenerates values_ its own way; under valuesMutex_.
    const char* valuesTextAt_ = nullptr;
    std::size_t valuesTextSize_ = 0;
    bool valuesShared_ = false;

    // Enters step as a new exchange that sends nothing, and shows it in step_.
    void enter_step(int step);

    // The exchange in progress, handed over between the two host paths; step_ shows its step to
    // the host.
    quelvar_exchange::Exchange exchange_;

private:
    // Copies the exchange's step into step_, again until the two agree, so that two paths
    // changing the step at once leave step_ at the step that stands.
    void show_step();
    // The request call that follows a step: ends the call's count in the exchange when it
    // returns, or throws.
    class RequestCall {
    public:
        explicit RequestCall(quelvar_exchange::Exchange& exchange) : exchange_(exchange) {}
        ~RequestCall() { exchange_.sent(); }
        RequestCall(const RequestCall&) = delete;
        RequestCall& operator=(const RequestCall&) = delete;

    private:
        quelvar_exchange::Exchange& exchange_;
    };
};
