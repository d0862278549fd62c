// Construction and the cache entry of UniDataDevice.
#pragma once

template <typename Data_t, typename Base, int DataKind>
UniDataDevice<Data_t, Base, DataKind>::UniDataDevice()
    : Base(), data_(), b_mode_(1), valuesTime_(boost::posix_time::not_a_date_time), values_() {
    std::memset(&data_, 0, sizeof data_);
    b_mode_ = 1;
}

template <typename Data_t, typename Base, int DataKind>
UniDataDevice<Data_t, Base, DataKind>::~UniDataDevice() = default;

template <typename Data_t, typename Base, int DataKind>
int UniDataDevice<Data_t, Base, DataKind>::LoadFromCache(const unsigned char* data, int len) {
    if (data == nullptr || len != static_cast<int>(sizeof(Data_t))) return 0;
    std::memcpy(&data_, data, sizeof(Data_t));
    this->dataReady_ = true;
    this->RoundDone();
    return 1;
}
