// Construction and register polling of the sensor driver.
#include "quelvar/quelvar.h"

#include <cstring>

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

void quelvar::show_step() {
    int step = exchange_.load().step();
    for (;;) {
        step_ = step;
        const int now = exchange_.load().step();
        if (now == step) return;
        step = now;
    }
}

void quelvar::enter_step(int step) {
    exchange_.publish(step);
    show_step();
}

bool quelvar::RefreshStatus() {
    SMDSPDevice::RefreshStatus();
    exchange_.start(quelvar_plan::kFirstStep);
    show_step();
    RequestCall call(exchange_);
    modbus_read_registers(0, 1);
    return true;
}

int quelvar::process_payload(SPModbus::tab_type, unsigned) {
    for (;;) {
        const quelvar_exchange::Exchange::State judged = exchange_.load();
        const int step = judged.step();
        if (step == 206 || step == 210) return confirm_write(step);
        if (step < quelvar_plan::kFirstStep || step > quelvar_plan::kLastStep) return 1;
        // A reply that may belong to another request than this step's goes nowhere, as one
        // that came unasked.
        if (!exchange_.trusted(judged)) return 1;

        const quelvar_plan::Step& row = quelvar_plan::kPlan[step - quelvar_plan::kFirstStep];
        unsigned char* const block =
            reinterpret_cast<unsigned char*>(&data_) + quelvar_record::register_offset(row.start);
        const std::size_t size = 2u * static_cast<unsigned>(row.count);
        if (row.nextStep == 0) {
            // Raw copy: the words go into the record exactly as the master delivered them.
            std::memcpy(block, regs_, size);
            RoundDone();
            return 0;
        }
        // The next step is taken only from the one this reply was judged by; when a command took
        // the exchange over meanwhile, the reply is judged again as that command's.
        if (!exchange_.advance(judged, row.nextStep)) continue;
        RequestCall call(exchange_);
        show_step();
        std::memcpy(block, regs_, size);
        modbus_read_registers(row.nextStart, row.nextCount);
        return 1;
    }
}

// Nothing to add to the framework's checks for this sensor.
void quelvar::RunCheckThreshold() {}
