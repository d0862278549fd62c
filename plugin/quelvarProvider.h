// The provider of the sensor driver.
#pragma once

#include "smd/Provider.h"

class quelvarProvider : public SMDSPDeviceProvider {
public:
    ~quelvarProvider() override;
    // A new, independent driver object; the caller owns it.
    SMDSPDevice* create() const override;
};
