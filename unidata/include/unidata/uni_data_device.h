// Generic base of drivers that gather one fixed-size data record per polling round.
//
// Data_t is the record, Base the host device class the driver derives from, DataKind the data
// kind under which records are published. A round ends in RoundDone(): the record is stamped,
// published, evaluated by the interface mode and stored in history.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "unidata/clock.h"
#include "unidata/round_stamp.h"
#include "unidata/threshold_rule.h"

template <typename Data_t, typename Base, int DataKind>
class UniDataDevice : public Base {
    static_assert(std::is_trivially_copyable<Data_t>::value, "records are copied as bytes");

public:
    using ThresholdRule = unidata::ThresholdRule;
    using RuleMap = std::map<std::string, ThresholdRule>;

    UniDataDevice();
    ~UniDataDevice() override;

    using Base::LoadFromCache;
    // Takes a cached record of exactly sizeof(Data_t) bytes and completes a round with it.
    // Returns 1; returns 0 and changes nothing for any other length or a null pointer.
    int LoadFromCache(const unsigned char* data, int len) override;
    void RoundDone() override;
    int InitSetting(const Json::Value& settings) override;
    virtual void RunCheckThreshold() {}
    virtual void GenJsonData() {}

    // Evaluates one rule map against values_ and reports each state; the caller holds
    // valuesMutex_.
    void CheckSignalThresholdMap(RuleMap& rules, bool up);
    // The two halves of it: the evaluation, under valuesMutex_, appends the states to reports;
    // the report tells the host, after the lock is released.
    void EvaluateThresholdMap(RuleMap& rules, bool up, unidata::RuleReports& reports);
    void ReportThresholdStates(const unidata::RuleReports& reports);
    // Decides and makes the analogue change report of one signal. True when a report was sent.
    bool CheckAOReport(const std::string& aliasId, const std::string& signalId, float value);
    // Reads one rule kind of a "thresholdSetting" member into rules.
    void ReadThresholdRule(const Json::Value& member, const std::string& signalName, const std::string& id,
                           const char* valueKey, const char* recoverKey, const char* levelKey,
                           const char* suffix, RuleMap& rules);

    // The clock the device reads; it must outlive the device.
    void SetClock(const unidata::Clock& clock) { clock_ = &clock; }
    const unidata::Clock& clock() const { return *clock_; }

protected:
    Data_t data_;
    int b_mode_;
    std::map<std::string, std::string> thresholdIdMap_;
    std::map<std::string, std::string> thresholdNameMap_;
    std::map<std::string, std::string> alarmSignalIdMap_;
    RuleMap upRules_;
    RuleMap up2Rules_;
    RuleMap lowRules_;
    RuleMap low2Rules_;
    boost::posix_time::ptime valuesTime_;
    mutable std::mutex valuesMutex_;
    Json::Value values_;
    std::map<std::string, std::pair<std::string, std::string>> aiSignalIdMap_;
    // lastUpdate_ again, for readers that take no lock (Get_Value).
    unidata::RoundStamp roundStamp_;

private:
    const unidata::Clock* clock_ = &unidata::system_clock();
};

#include "unidata/detail/lifecycle.ipp"
#include "unidata/detail/round_done.ipp"
#include "unidata/detail/threshold.ipp"
#include "unidata/detail/ao_report.ipp"
#include "unidata/detail/settings.ipp"
