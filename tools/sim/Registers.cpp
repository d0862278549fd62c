#include "sim/Registers.h"

#include <cmath>

namespace qsim {

int baud_code(int baud) {
    switch (baud) {
        case 1200: return 1;
        case 2400: return 2;
        case 4800: return 3;
        case 9600: return 4;
        case 19200: return 5;
        default: return 0;
    }
}

std::uint16_t dew_point_tenths(std::uint16_t temperatureTenths, std::uint16_t humidityTenths) {
    const double t = temperatureTenths / 10.0;
    const double rh = humidityTenths / 10.0;
    if (rh <= 0.0) return 0;
    const double b = 17.62, c = 243.12;
    const double g = std::log(rh / 100.0) + b * t / (c + t);
    const double dp = c * g / (b - g);
    // The register is unsigned: a dew point below zero reads as 0.
    return dp <= 0.0 ? 0 : static_cast<std::uint16_t>(std::lround(dp * 10.0));
}

Registers default_registers(int slave, int baud) {
    Registers r{};
    r[0] = 253;   // 25.3 degC
    r[1] = 456;   // 45.6 %RH
    r[2] = static_cast<std::uint16_t>(slave);
    r[3] = static_cast<std::uint16_t>(baud_code(baud));
    // 4..7: the four alarm states, normal
    r[8] = 50;    // temperature low limit 5.0
    r[9] = 350;   // temperature high limit 35.0
    r[10] = 200;  // humidity low limit 20.0
    r[11] = 800;  // humidity high limit 80.0
    // 12, 13: offsets 0
    r[14] = dew_point_tenths(r[0], r[1]);
    r[15] = 0x0017;  // identity
    r[16] = 0x2A5C;
    r[17] = 1;       // program version 1.3
    r[18] = 3;
    return r;
}

}  // namespace qsim
