// The driver plug-in as the host loads it: dlopen, get_providers, the serial device provider,
// device objects from it, and the host's start-up calls on each. devhost run and replay use it.
// Owns the loaded library; calls the host stand-in and the plug-in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

class Provider;
class SMDController;
class SMDSPDevice;
class SMDSPDeviceProvider;

namespace qtools {

// Why the plug-in cannot be used; the message names the file.
struct PluginError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the start-up calls answered so far. error is set when InitSetting threw: the text of a
// std::exception, or empty (foreign) for any other exception.
struct StartUp {
    enum Step { Init, InitV, InitSetting };
    bool init = false;
    bool initV = false;
    int initSetting = 0;
    std::optional<std::string> error;
    bool foreign = false;
};

class PluginSession {
public:
    // Loads the plug-in and finds its serial device provider; throws PluginError.
    explicit PluginSession(const std::string& path);
    // Every device created must be gone by now: its code is in the library being closed.
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    const std::string& path() const { return path_; }
    // A new device object from the provider.
    std::unique_ptr<SMDSPDevice> create() const;

    // Init, InitV and InitSetting, in the host's order, with one settings object; after(step, so
    // far) runs as each returns. An exception from InitSetting is caught and described in the
    // result.
    static StartUp start(SMDSPDevice& device, std::shared_ptr<SMDController> controller, unsigned dataId,
                         const Json::Value& settings,
                         const std::function<void(StartUp::Step, const StartUp&)>& after = {});
    // A record from the history handed back as the newest data; the driver's answer (1 taken).
    static int restore(SMDSPDevice& device, const std::string& record);

private:
    std::string path_;
    void* handle_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
    std::shared_ptr<SMDSPDeviceProvider> provider_;
};

// Where installed files lie relative to the running program's folder (set by the install rules).
#ifndef QTOOLS_INSTALLED_PLUGIN
#define QTOOLS_INSTALLED_PLUGIN "../lib/quelvar/quelvar.so"
#endif
#ifndef QTOOLS_INSTALLED_PRIVATE_DIR
#define QTOOLS_INSTALLED_PRIVATE_DIR "../lib/quelvar-devhost"
#endif

// name in the directory of the running program (the build tree) if it is there; else installed,
// a path relative to that directory (an installed tree, wherever it is unpacked).
std::string beside_program_or(const std::string& name, const std::string& installed);

// quelvar.so beside the running program, else in the installed plug-in folder.
std::string plugin_beside_program();

}  // namespace qtools
