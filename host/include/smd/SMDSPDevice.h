// A device on a serial port.
#pragma once

#include <atomic>
#include <memory>

#include "smd/SMDVDevice.h"

class SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    // Ends the exchange on the line: the outstanding request, if any, is dropped. The exchange
    // step is left as it is.
    void Reset() override;
    bool Init(std::weak_ptr<SMDController> controller, unsigned id, const Json::Value& setting) override;

    // Starts a polling round. The host's own part only returns true.
    virtual bool RefreshStatus();
    // Bytes received on the line. The plain serial device keeps none and returns 0.
    virtual int process(unsigned char* data, unsigned len);
    // True while a request waits for its reply.
    virtual bool IsProcessing();
    // True when a request has waited for its reply past the response timeout.
    virtual bool IsStalled();
    virtual bool SendData(const unsigned char* data, unsigned len);
    virtual bool SendParityData(const unsigned char* data, unsigned len, EnumParity parity);
    virtual bool OpenPort();
    virtual void ClosePort();

protected:
    // Exchange step. Written by the request path and read by the polling path, so it is one
    // atomic word; drivers use it as a plain int.
    std::atomic<int> step_{0};
    int baudRate_ = 9600;
    std::atomic<bool> processing_{false};
};
