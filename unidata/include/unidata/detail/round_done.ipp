// Round completion of UniDataDevice.
#pragma once

template <typename Data_t, typename Base, int DataKind>
void UniDataDevice<Data_t, Base, DataKind>::RoundDone() {
    // TODO: round completion
}
