// Construction and register polling of the sensor driver.
#include "quelvar/quelvar.h"

#include <cstring>
#include <mutex>

#include "quelvar/read_plan.h"

quelvar::quelvar() : Base(), cmdResult_(-1), cmdValue_(-1) {
    deviceType_ = "quelvar";
    baudRate_ = 9600;
    modbusOption_ = 1;
}

quelvar::~quelvar() = default;

int quelvar::InitSetting(const Json::Value& settings) {
    data_.data_id = DataId();
    return Base::InitSetting(settings);
}

bool quelvar::RefreshStatus() {
    SMDSPDevice::RefreshStatus();
    std::lock_guard<std::mutex> lock(exchangeMutex_);
    step_ = quelvar_plan::kFirstStep;
    modbus_read_registers(0, 1);
    return true;
}

int quelvar::process_payload(SPModbus::tab_type, unsigned) {
    std::unique_lock<std::mutex> lock(exchangeMutex_);
    const int step = step_;
    if (step == 206 || step == 210) return confirm_write();
    if (step < quelvar_plan::kFirstStep || step > quelvar_plan::kLastStep) return 1;

    const quelvar_plan::Step& row = quelvar_plan::kPlan[step - quelvar_plan::kFirstStep];
    // Raw copy: the words go into the record exactly as the master delivered them.
    std::memcpy(reinterpret_cast<unsigned char*>(&data_) + quelvar_record::register_offset(row.start), regs_,
                2u * static_cast<unsigned>(row.count));
    if (row.nextStep == 0) {
        // Round completion calls the host's publishing and threshold operations.
        lock.unlock();
        RoundDone();
        return 0;
    }
    step_ = row.nextStep;
    modbus_read_registers(row.nextStart, row.nextCount);
    return 1;
}

// Nothing to add to the framework's checks for this sensor.
void quelvar::RunCheckThreshold() {}
