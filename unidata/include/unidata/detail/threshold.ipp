// Threshold rule evaluation of UniDataDevice.
#pragma once

template <typename Data_t, typename Base, int DataKind>
void UniDataDevice<Data_t, Base, DataKind>::CheckSignalThresholdMap(RuleMap& /*rules*/, bool /*up*/) {
    // TODO: rule evaluation
}
