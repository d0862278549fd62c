// Round completion of UniDataDevice.
#pragma once

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "smd/Types.h"
#include "unidata/signal_alias.h"

template <typename Data_t, typename Base, int DataKind>
void UniDataDevice<Data_t, Base, DataKind>::RoundDone() {
    static_assert(sizeof(Data_t) >= sizeof(ttime), "a record ends with its seven time bytes");
    unsigned char* const record = reinterpret_cast<unsigned char*>(&data_);

    this->dataReady_ = true;

    // The stamp is read on the request path (GenJsonData) as well: lastUpdate_ and the record's
    // time bytes change together under the lock, so a regeneration never sees half a stamp.
    const boost::posix_time::ptime now = clock().local_now();
    const ttime stamp = get_ttime(now);
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        this->lastUpdate_ = now;
        std::memcpy(record + sizeof(Data_t) - sizeof(ttime), &stamp, sizeof(ttime));
    }
    roundStamp_.publish(now);

    this->SendSP(DataKind, record, sizeof(Data_t), false);
    this->Reset();
    this->roundStatus_ = 1;
    this->alarmChanged_ = false;
    RunCheckThreshold();

    // The live values are read under the lock; the host hears the checks and reports after it is
    // released, in the same order, so a host that asks for the live values from inside a check
    // (801 on the same thread, or a thread of its own that it waits for) never waits on the lock.
    if (b_mode_ == 1) {
        GenJsonData();  // takes valuesMutex_ itself
        struct Check {
            std::string aliasId;
            const std::pair<std::string, std::string>* signal;
            float value;
        };
        std::vector<Check> checks;
        {
            std::lock_guard<std::mutex> lock(valuesMutex_);
            for (const auto& entry : aiSignalIdMap_) {
                auto alias = unidata::signal_alias(entry.second.first);
                if (!alias) continue;
                const Json::Value* member = unidata::numeric_member(values_, entry.first);
                if (member == nullptr) continue;
                checks.push_back(Check{std::move(*alias), &entry.second, member->asFloat()});
            }
        }
        for (const Check& c : checks) {
            this->CheckThreshold(c.aliasId, c.signal->second, c.value, 1);
            CheckAOReport(c.aliasId, c.signal->first, c.value);
        }
    } else if (b_mode_ == 5) {
        GenJsonData();
        unidata::RuleReports reports;
        reports.reserve(upRules_.size() + up2Rules_.size() + lowRules_.size() + low2Rules_.size());
        {
            std::lock_guard<std::mutex> lock(valuesMutex_);
            EvaluateThresholdMap(upRules_, true, reports);
            EvaluateThresholdMap(up2Rules_, true, reports);
            EvaluateThresholdMap(lowRules_, false, reports);
            EvaluateThresholdMap(low2Rules_, false, reports);
        }
        ReportThresholdStates(reports);
    }

    std::cout << "rvSize is " << this->ruleValues_.size() << std::endl;
    if (this->DoBatchCheckThreshold(this->ruleValues_)) this->alarmChanged_ = true;
    this->SaveDeviceHistory(record, sizeof(Data_t));
    this->ruleValues_.clear();
}
