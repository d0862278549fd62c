// Analogue change reporting of UniDataDevice.
#pragma once

template <typename Data_t, typename Base, int DataKind>
bool UniDataDevice<Data_t, Base, DataKind>::CheckAOReport(const std::string& /*aliasId*/,
                                                          const std::string& /*signalId*/, float /*value*/) {
    return false;  // TODO: report decision
}
