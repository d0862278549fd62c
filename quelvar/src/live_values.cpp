// The live values of the sensor and the value requests.
#include "quelvar/quelvar.h"

void quelvar::GenJsonData() {
    // TODO: live values
}

double quelvar::Get_Value(unsigned, const std::string&) const {
    throw std::out_of_range("数据未就绪");  // TODO
}
