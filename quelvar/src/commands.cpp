// Control commands of the sensor driver.
#include "quelvar/quelvar.h"

int quelvar::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) {
    return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);  // TODO
}

int quelvar::confirm_write() {
    return 0;  // TODO
}
