/*
 * Loads a shared library, calls its exported get_providers and keeps the first provider that casts
 * to a serial device provider, from which create() draws devices. start() takes a device through
 * its three calls and gathers the answers in one StartUp, shown to the callback after each step.
 * Library code stands behind the provider pointers and the devices, so the handle has to be closed
 * last.
 */
#include "common/plugin_session.h"

#include <dlfcn.h>
#include <unistd.h>

#include "smd/Provider.h"
#include "smd/SMDSPDevice.h"

namespace qtools {

PluginSession::PluginSession(const std::string& path) : path_(path) {
    // RTLD_NOW resolves undefined functions here, so a missing one becomes a PluginError instead
    // of ending a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw PluginError("cannot load plug-in " + path + ": " + dlerror());
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(handle_, "get_providers"));
    if (entry == nullptr) {
        dlclose(handle_);
        throw PluginError("plug-in " + path + " has no get_providers");
    }
    providers_ = entry();
    for (const auto& p : providers_)
        if ((provider_ = std::dynamic_pointer_cast<SMDSPDeviceProvider>(p))) break;
    if (!provider_) {
        // The destructor does not run when a constructor throws, so the same release order is kept
        // here by hand.
        providers_.clear();
        dlclose(handle_);
        throw PluginError("plug-in " + path + " offers no serial device provider");
    }
}

PluginSession::~PluginSession() {
    // provider_ shares ownership with an entry of providers_; both must let go before the library
    // is unmapped.
    provider_.reset();
    providers_.clear();
    dlclose(handle_);
}

std::unique_ptr<SMDSPDevice> PluginSession::create() const { return std::unique_ptr<SMDSPDevice>(provider_->create()); }

StartUp PluginSession::start(SMDSPDevice& device, std::shared_ptr<SMDController> controller, unsigned dataId,
                             const Json::Value& settings,
                             const std::function<void(StartUp::Step, const StartUp&)>& after) {
    StartUp s;
    s.init = device.Init(std::move(controller), dataId, settings);
    if (after) after(StartUp::Init, s);
    // A false answer from Init does not end the sequence.
    s.initV = device.InitV(nullptr, dataId, settings);
    if (after) after(StartUp::InitV, s);
    try {
        s.initSetting = device.InitSetting(settings);
    } catch (const std::exception& e) {
        s.error = e.what();
    } catch (...) {
        // An empty text still counts as set; foreign tells it from a std::exception with an empty
        // what().
        s.error = "";
        s.foreign = true;
    }
    if (after) after(StartUp::InitSetting, s);
    return s;
}

int PluginSession::restore(SMDSPDevice& device, const std::string& record) { return device.LoadFromCache(record); }

std::string beside_program_or(const std::string& name, const std::string& installed) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string path(self, static_cast<std::size_t>(n));
    const std::string dir = path.substr(0, path.find_last_of('/') + 1);
    if (access((dir + name).c_str(), F_OK) == 0) return dir + name;
    return dir + installed;
}

std::string plugin_beside_program() { return beside_program_or("quelvar.so", QTOOLS_INSTALLED_PLUGIN); }

}  // namespace qtools
