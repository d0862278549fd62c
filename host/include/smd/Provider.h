// Driver providers and the plug-in entry point.
#pragma once

#include <memory>
#include <vector>

class SMDSPDevice;

class Provider {
public:
    virtual ~Provider() {}
};

class SMDSPDeviceProvider : public Provider {
public:
    ~SMDSPDeviceProvider() override {}
    // A new driver object, owned by the caller and destroyed through its virtual destructor.
    virtual SMDSPDevice* create() const = 0;
};

// The one symbol a driver plug-in exports, and the type the host looks it up as.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
