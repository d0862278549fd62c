// Round completion of UniDataDevice.
#pragma once

#include <iostream>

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

    if (b_mode_ == 1) {
        GenJsonData();  // takes valuesMutex_ itself
        std::lock_guard<std::mutex> lock(valuesMutex_);
        for (const auto& entry : aiSignalIdMap_) {
            const std::string& signalId = entry.second.first;
            const auto alias = unidata::signal_alias(signalId);
            if (!alias) continue;
            const Json::Value* member = unidata::numeric_member(values_, entry.first);
            if (member == nullptr) continue;

            const std::string& aliasId = *alias;
            const float value = member->asFloat();
            this->CheckThreshold(aliasId, entry.second.second, value, 1);
            CheckAOReport(aliasId, signalId, value);
        }
    } else if (b_mode_ == 5) {
        GenJsonData();
        std::lock_guard<std::mutex> lock(valuesMutex_);
        CheckSignalThresholdMap(upRules_, true);
        CheckSignalThresholdMap(up2Rules_, true);
        CheckSignalThresholdMap(lowRules_, false);
        CheckSignalThresholdMap(low2Rules_, false);
    }

    std::cout << "rvSize is " << this->ruleValues_.size() << std::endl;
    if (this->DoBatchCheckThreshold(this->ruleValues_)) this->alarmChanged_ = true;
    this->SaveDeviceHistory(record, sizeof(Data_t));
    this->ruleValues_.clear();
}
