// Threshold rule evaluation of UniDataDevice.
#pragma once

// Every rule whose live value is a number is evaluated and its state reported, changed or not;
// a rule without one keeps its state unreported. The caller holds valuesMutex_.
template <typename Data_t, typename Base, int DataKind>
void UniDataDevice<Data_t, Base, DataKind>::CheckSignalThresholdMap(RuleMap& rules, bool up) {
    unidata::RuleReports reports;
    reports.reserve(rules.size());
    EvaluateThresholdMap(rules, up, reports);
    ReportThresholdStates(reports);
}

template <typename Data_t, typename Base, int DataKind>
void UniDataDevice<Data_t, Base, DataKind>::EvaluateThresholdMap(RuleMap& rules, bool up,
                                                                 unidata::RuleReports& reports) {
    for (auto& entry : rules) {
        const std::string& label = entry.first;
        ThresholdRule& rule = entry.second;
        const Json::Value* member = unidata::numeric_member(values_, label);
        if (member == nullptr) continue;

        const float value = member->asFloat();
        const float threshold = std::get<unidata::kThreshold>(rule);
        bool& active = std::get<unidata::kActive>(rule);
        active = unidata::next_rule_state(up, active, value, threshold, std::get<unidata::kRecover>(rule));
        reports.push_back(unidata::RuleReport{std::get<unidata::kLevel>(rule), &label, &std::get<unidata::kAlarmId>(rule),
                                              unidata::number_text(value),
                                              unidata::rule_description(up, active, value, threshold), active});
    }
}

template <typename Data_t, typename Base, int DataKind>
void UniDataDevice<Data_t, Base, DataKind>::ReportThresholdStates(const unidata::RuleReports& reports) {
    for (const unidata::RuleReport& r : reports)
        this->CheckThresholdBool(r.level, *r.label, *r.alarmId, r.value, r.description, r.active, 1);
}
