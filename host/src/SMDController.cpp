/*
 * Supplies the answers of an idle framework, so a host overrides only the calls it cares about.
 * Publishing, storing, single checks and line calls report success, and notifications are dropped.
 * The batch check alone answers false, since true would announce a changed alarm.
 */
#include "smd/SMDController.h"

SMDController::~SMDController() = default;

bool SMDController::SendSP(int, const unsigned char*, unsigned, bool) { return true; }
bool SMDController::SaveDeviceHistory(const unsigned char*, unsigned) { return true; }
bool SMDController::CheckThreshold(const std::string&, const std::string&, float, int) { return true; }
bool SMDController::CheckThresholdBool(int, const std::string&, const std::string&, const std::string&,
                                       const std::string&, bool, unsigned short) {
    return true;
}
bool SMDController::CheckAOReport(const std::string&, float) { return true; }
bool SMDController::DoBatchCheckThreshold(const std::vector<rule_value>&) { return false; }
int SMDController::DeviceIoControl(int, const void*, int, void*, int, int&) { return 0; }
bool SMDController::OpenPort() { return true; }
void SMDController::ClosePort() {}
void SMDController::Reset() {}
bool SMDController::SendData(const unsigned char*, unsigned) { return true; }
bool SMDController::SendParityData(const unsigned char* data, unsigned len, EnumParity) {
    // A virtual call: a host that overrides only SendData() also receives these bytes, without the
    // parity.
    return SendData(data, len);
}
void SMDController::OnRequest(int, int, int, const unsigned short*) {}
void SMDController::OnError(const char*, int) {}
