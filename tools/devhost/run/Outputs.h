// Where a run's output goes: the display (the terminal kept from the plug-in's trace file), the
// events file, the history file and the MQTT settings. Owns the opening of each; calls the
// display, the event log, the history store and the MQTT settings readers.
#pragma once

#include <memory>
#include <string>

#include "common/history.h"
#include "devhost/observers/Display.h"
#include "devhost/observers/EventLog.h"
#include "mqtt/settings.h"
#include "mqtt/settings_flags.h"
#include "site/Site.h"

namespace devhost {

// path made absolute from the current directory.
std::string absolute(const std::string& path);

// The display; the plug-in's standard output goes to the trace file (none: /dev/null; "-": left
// as it is), and the display keeps
// the terminal. Throws StartError (BadInput) when the file cannot be written.
std::unique_ptr<Display> open_display(const std::string& traceFile);

// The event log of events ("-": standard error; empty: none), written on writer's thread, telling
// the display when writing fails and works again. Throws StartError (BadInput).
std::unique_ptr<EventLog> open_events(const std::string& events, Display& display, WriterThread& writer);

// The history file as given, made absolute before the run's working directory is entered; empty
// for "none"; devhost-history.sqlite, still relative, when none was given: it lives in the run's
// working directory.
std::string history_path(const std::string& given);
// Opened (and created) for writing, a relative path from the run's working directory; null for
// none. Throws StartError (BadInput).
std::unique_ptr<qtools::History> open_history(const std::string& path);

// The MQTT settings of a run: a site's mqtt: block, then every --mqtt-* flag given written over
// it, finished for this machine when publishing is on. Files the block names relatively are
// taken from the site file's folder; the flags' from where devhost started. Throws StartError.
mqtt::Settings mqtt_settings(const site::Site& site, const mqtt::Flags& flags);

}  // namespace devhost
