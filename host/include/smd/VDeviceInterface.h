// Root interface of every device object the framework drives.
//
// The order of the virtual operations here and in the derived host classes is the framework's
// binary interface: drivers are built against it and loaded into a host built separately.
#pragma once

#include <stdexcept>
#include <string>

class SMDVDevice;

class VDeviceInterface {
public:
    VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = delete;
    VDeviceInterface& operator=(const VDeviceInterface&) = delete;

    // Per-variable value request. The default serves nothing.
    virtual double Get_Value(unsigned /*id*/, const std::string& /*name*/) const {
        throw std::out_of_range("数据未就绪");
    }
    // A record from the framework's cache; the string form forwards its bytes.
    virtual int LoadFromCache(const std::string& bytes) {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    }
    // Returns 1 when the record was taken, 0 when refused. The default refuses.
    virtual int LoadFromCache(const unsigned char* data, int len);
    virtual unsigned DataId() const { return dataId_; }
    virtual const std::string& DeviceType() const { return deviceType_; }
    virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed);
    // Called when the device's data record is complete.
    virtual void RoundDone();
    virtual bool UseControllerDb() { return useControllerDb_; }
    virtual ~VDeviceInterface();

protected:
    unsigned dataId_ = 0;
    std::string deviceType_;
    bool useControllerDb_ = false;
};
