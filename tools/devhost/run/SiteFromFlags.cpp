#include "devhost/run/SiteFromFlags.h"

#include "common/settings_file.h"
#include "devhost/run/StartError.h"
#include "site/SiteReader.h"

namespace devhost {

site::Site site_of(const RunOptions& options) {
    if (!options.site.empty()) {
        try {
            return site::read_site(options.site);
        } catch (const site::SiteError& e) {
            throw StartError{Ending::BadInput, e.what()};
        }
    }
    site::SingleDevice device = options.device;
    try {
        device.settings = qtools::read_settings_file(device.settingsFile);
    } catch (const qtools::SettingsFileError& e) {
        throw StartError{Ending::BadInput, e.what()};
    }
    // One device: the working directory is the run's, as it always was.
    device.workdir.clear();
    // A "modbus" setting that is no object is the host stand-in's to judge in InitSetting, as on
    // the unit; the site is made without it and the device gets the settings as they are.
    const Json::Value given = device.settings;
    const bool modbusForDriver = !given["modbus"].isNull() && !given["modbus"].isObject() && !device.slaveGiven;
    if (modbusForDriver) device.settings.removeMember("modbus");
    site::Site site;
    try {
        site = site::single_device_site(device);
    } catch (const std::invalid_argument& e) {
        throw StartError{Ending::BadInput, e.what()};
    }
    if (modbusForDriver) site.lines.front().devices.front().settings = given;
    return site;
}

}  // namespace devhost
