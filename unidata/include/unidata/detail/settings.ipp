// Settings and signal-file reading of UniDataDevice. The reading itself is the non-template code
// of settings.h and signal_files.h; this only ties it to the device's members.
#pragma once

#include <iostream>

#include "unidata/settings.h"
#include "unidata/signal_files.h"

template <typename Data_t, typename Base, int DataKind>
int UniDataDevice<Data_t, Base, DataKind>::InitSetting(const Json::Value& settings) {
    data_.data_id = this->DataId();
    unidata::read_mode(settings, data_.data_id, b_mode_, std::cout);
    switch (b_mode_) {
    case 1:
        unidata::read_signal_definitions(this->DataId(), this->DeviceType(), aiSignalIdMap_, alarmSignalIdMap_,
                                         std::cout);
        break;
    case 3:
        unidata::read_threshold_identifiers(settings, this->DataId(), this->thresholdLevels_,
                                            this->thresholdValues_, thresholdNameMap_, thresholdIdMap_, std::cout);
        break;
    case 5:
        unidata::read_threshold_rules(
            settings, {{&upRules_, &up2Rules_, &lowRules_, &low2Rules_}},
            [this](const Json::Value& member, const std::string& signalName, const std::string& id,
                   const unidata::RuleKind& kind, RuleMap& rules) {
                ReadThresholdRule(member, signalName, id, kind.valueKey, kind.recoverKey, kind.levelKey,
                                  kind.suffix, rules);
            });
        break;
    default:
        break;
    }
    // Only reached when nothing above threw: the host sees settings the driver has taken.
    return Base::InitSetting(settings);
}

template <typename Data_t, typename Base, int DataKind>
void UniDataDevice<Data_t, Base, DataKind>::ReadThresholdRule(const Json::Value& member,
                                                              const std::string& signalName, const std::string& id,
                                                              const char* valueKey, const char* recoverKey,
                                                              const char* levelKey, const char* suffix,
                                                              RuleMap& rules) {
    unidata::read_threshold_rule(member, signalName, id, valueKey, recoverKey, levelKey, suffix, rules);
}
