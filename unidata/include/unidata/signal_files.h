// Signal definition files of interface mode 1: finding a device's file under ./ini/ and reading
// its INI or YAML form into the analogue and alarm signal maps.
//
// Free functions over the maps they fill, so that the driver and a configuration checker read a
// file with one and the same code. Trace lines go to the stream given, one per line, each
// flushed. Errors of Boost's INI reader and of yaml-cpp are not caught: they leave at once with
// the library's own text, and the entries stored before them stay. Maps are added to and
// replaced in, never emptied.
#pragma once

#include <array>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>

namespace unidata {

// AI label to (signal id, signal name).
using AiSignalMap = std::map<std::string, std::pair<std::string, std::string>>;
// Alarm label to alarm signal id.
using AlarmSignalMap = std::map<std::string, std::string>;

// The paths tried, in order: ./ini/ before ./ini/orvane/, the data id before the device type,
// ".yaml" before ".ini".
std::array<std::string, 8> signal_file_candidates(unsigned dataId, const std::string& deviceType);

// The first candidate that exists (existence alone, readability is the reader's business), or the
// empty text when none does. Prints the "b ini not found" line when none exists, and always the
// "parse ini/yaml filename:" line.
std::string find_signal_file(unsigned dataId, const std::string& deviceType, std::ostream& trace);

enum class SignalFileForm { kNone, kYaml, kIni };
// By the exact, case-sensitive end of the name: ".yaml", else ".ini".
SignalFileForm signal_file_form(const std::string& name);

// Splits "id,name" at the first comma, nothing trimmed; without a comma both are the whole text.
std::pair<std::string, std::string> split_signal_value(const std::string& value);

// The INI form: sections [AI] and [ALARM], both required. Prints one line per alarm entry.
void read_ini_signals(const std::string& path, AiSignalMap& ai, AlarmSignalMap& alarms, std::ostream& trace);
// The YAML form: optional mappings "AI" and "ALARM" at the top. Prints nothing.
void read_yaml_signals(const std::string& path, AiSignalMap& ai, AlarmSignalMap& alarms);
// The closing lines: "AI <dataId>", then one "first:... second:... name:..." per entry of ai.
void print_ai_signals(unsigned dataId, const AiSignalMap& ai, std::ostream& trace);

// Reads path in the form its name gives, then prints the closing lines. A name of neither form
// reads and prints nothing.
void read_signal_file(const std::string& path, unsigned dataId, AiSignalMap& ai, AlarmSignalMap& alarms,
                      std::ostream& trace);

// The whole of mode 1: the search, then the file found, if any.
void read_signal_definitions(unsigned dataId, const std::string& deviceType, AiSignalMap& ai,
                             AlarmSignalMap& alarms, std::ostream& trace);

}  // namespace unidata
