// A host process in miniature, linked with no host library: it loads the host library first
// (RTLD_GLOBAL, as the unit's host holds its device library) and then the plug-in, and creates a
// device through the plug-in's provider. With "--no-host" it loads the plug-in alone, which must
// fail on the host's symbols: the plug-in takes them from the process and from nowhere else.
//   load_order HOST_LIBRARY PLUGIN | load_order --no-host PLUGIN
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "smd/Provider.h"
#include "smd/SMDSPDevice.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: load_order HOST_LIBRARY PLUGIN | load_order --no-host PLUGIN\n");
        return 2;
    }
    const bool withHost = std::strcmp(argv[1], "--no-host") != 0;
    if (withHost && dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::fprintf(stderr, "cannot load the host library: %s\n", dlerror());
        return 1;
    }
    void* plugin = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::printf("plug-in not loaded: %s\n", dlerror());
        return withHost ? 1 : 0;
    }
    if (!withHost) {
        std::printf("plug-in loaded without the host library\n");
        return 1;
    }
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(plugin, "get_providers"));
    if (entry == nullptr) return 1;
    auto providers = entry();
    if (providers.size() != 1) return 1;
    // static_cast: typeinfo for a dynamic_cast would be a host symbol at link time.
    const auto* provider = static_cast<const SMDSPDeviceProvider*>(providers[0].get());
    std::unique_ptr<SMDSPDevice> device(provider->create());
    if (!device) return 1;
    std::printf("device %s created\n", device->DeviceType().c_str());
    return 0;
}
