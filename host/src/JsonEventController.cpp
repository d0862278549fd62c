/*
 * Turns controller calls into JSON objects, told apart by their "op" key, and hands them to one
 * sink. Optional hooks supply the answers; without them fixed results apply. Threshold, batch and
 * control hooks run before their event is emitted, port-open and reset hooks after it. Raw line
 * bytes go only to the send hook, without an event. Nothing is queued or locked here, so the sink
 * runs inside the device's own call.
 */
#include "smd/JsonEventController.h"

// Writes two lowercase digits per byte, high half first: 0x3A becomes "3a". A zero len gives an
// empty string without touching data.
std::string to_hex(const unsigned char* data, unsigned len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2u * len);
    for (unsigned i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

Json::Value make_event(const char* op) {
    Json::Value e(Json::objectValue);
    e["op"] = op;
    return e;
}

namespace {

Json::Value event(const char* op) { return make_event(op); }

}  // namespace

JsonEventController::JsonEventController(Sink sink) : sink_(std::move(sink)) {}

void JsonEventController::emit(const Json::Value& e) {
    if (sink_) sink_(e);
}

bool JsonEventController::SendSP(int kind, const unsigned char* data, unsigned size, bool /*flag*/) {
    Json::Value e = event("SendSP");
    e["kind"] = kind;
    e["size"] = size;
    e["data"] = to_hex(data, size);
    emit(e);
    return true;
}

bool JsonEventController::SaveDeviceHistory(const unsigned char* data, unsigned size) {
    Json::Value e = event("SaveDeviceHistory");
    e["size"] = size;
    e["data"] = to_hex(data, size);
    emit(e);
    return true;
}

bool JsonEventController::CheckThreshold(const std::string& id, const std::string& name, float value, int arg) {
    Json::Value e = event("CheckThreshold");
    e["id"] = id;
    e["name"] = name;
    e["value"] = value;
    e["arg"] = arg;
    emit(e);
    return true;
}

bool JsonEventController::CheckThresholdBool(int level, const std::string& label, const std::string& alarmId,
                                             const std::string& value, const std::string& desc, bool active,
                                             unsigned short arg) {
    Json::Value e = event("CheckThresholdBool");
    e["level"] = level;
    e["label"] = label;
    e["alarmId"] = alarmId;
    e["value"] = value;
    e["desc"] = desc;
    e["active"] = active;
    e["arg"] = arg;
    const bool result = onCheckThresholdBool ? onCheckThresholdBool(level, label, alarmId, value, desc, active, arg) : true;
    emit(e);
    return result;
}

bool JsonEventController::CheckAOReport(const std::string& id, float value) {
    Json::Value e = event("CheckAOReport");
    e["id"] = id;
    e["value"] = value;
    emit(e);
    return true;
}

bool JsonEventController::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    Json::Value e = event("DoBatchCheckThreshold");
    // The cast selects one exact Json::Value constructor; a bare size_t can be ambiguous on some
    // platforms.
    e["count"] = static_cast<Json::UInt64>(rules.size());
    const bool result = onBatchCheck ? onBatchCheck(rules) : false;
    emit(e);
    return result;
}

int JsonEventController::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) {
    Json::Value e = event("HostDeviceIoControl");
    e["code"] = code;
    e["inLen"] = inLen;
    // Testing inLen first keeps a negative length from becoming a huge unsigned one. Without input
    // bytes the "in" key is absent.
    if (in != nullptr && inLen > 0) e["in"] = to_hex(static_cast<const unsigned char*>(in), static_cast<unsigned>(inLen));
    e["outLen"] = outLen;
    // Runs before the event is emitted because the result is part of it. Bytes the hook writes to
    // out are not recorded.
    const int result = onDeviceIoControl ? onDeviceIoControl(code, in, inLen, out, outLen, outUsed) : 0;
    e["result"] = result;
    emit(e);
    return result;
}

bool JsonEventController::OpenPort() {
    emit(event("OpenPort"));
    return onOpenPort ? onOpenPort() : true;
}

void JsonEventController::ClosePort() { emit(event("ClosePort")); }

void JsonEventController::Reset() {
    // Emitted first, so whatever the hook sets off is listed after the reset that caused it.
    emit(event("Reset"));
    if (onReset) onReset();
}

bool JsonEventController::SendData(const unsigned char* data, unsigned len) {
    return onSendData ? onSendData(data, len) : true;
}

bool JsonEventController::SendParityData(const unsigned char* data, unsigned len, EnumParity) {
    return SendData(data, len);
}

void JsonEventController::OnRequest(int fc, int start, int count, const unsigned short* values) {
    Json::Value e = event("request");
    e["fc"] = fc;
    e["start"] = start;
    e["count"] = count;
    if (values != nullptr) {
        Json::Value v(Json::arrayValue);
        // Copies the words while the caller's buffer is valid: for a single write, values points
        // at a local of modbus_write_register(). Writing 500 to address 10 gives count 1 and
        // values [500].
        for (int i = 0; i < count; ++i) v.append(values[i]);
        e["values"] = v;
    }
    emit(e);
}

void JsonEventController::OnError(const char* reason, int detail) {
    Json::Value e = event("on_error");
    e["reason"] = reason;
    // Zero counts as no detail: "timeout" and "crc" carry none, while exception code 2 adds a
    // detail of 2.
    if (detail != 0) e["detail"] = detail;
    emit(e);
}
