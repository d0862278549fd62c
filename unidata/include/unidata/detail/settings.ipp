// Settings and signal-file reading of UniDataDevice.
#pragma once

template <typename Data_t, typename Base, int DataKind>
int UniDataDevice<Data_t, Base, DataKind>::InitSetting(const Json::Value& settings) {
    data_.data_id = this->DataId();
    // TODO: mode and its work
    return Base::InitSetting(settings);
}

template <typename Data_t, typename Base, int DataKind>
void UniDataDevice<Data_t, Base, DataKind>::ReadThresholdRule(const Json::Value& /*member*/,
                                                              const std::string& /*signalName*/,
                                                              const std::string& /*id*/, const char* /*valueKey*/,
                                                              const char* /*recoverKey*/, const char* /*levelKey*/,
                                                              const char* /*suffix*/, RuleMap& /*rules*/) {
    // TODO
}
