/*
 * Leads from a data id and device type to a definition file, and from its "id,name" texts to the
 * two signal maps. read_signal_definitions runs the whole chain: the search yields a path, the
 * path's ending picks the reader, and the trace closes with the AI entries. Both readers share
 * split_signal_value, so the two forms store equal texts alike. Nothing is kept between calls;
 * results live in the caller's maps.
 */
#include "unidata/signal_files.h"

#include <unistd.h>

#include <locale>
#include <ostream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <yaml-cpp/yaml.h>

namespace unidata {

namespace {

// The size test guards the subtraction, which would wrap around for a text shorter than end.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The paths are relative to the working directory of the process. Id 12 gives "./ini/12.yaml"
// first, and deviceType goes in unchanged.
std::array<std::string, 8> signal_file_candidates(unsigned dataId, const std::string& deviceType) {
    const std::string id = std::to_string(dataId);
    return {{
        "./ini/" + id + ".yaml",
        "./ini/" + id + ".ini",
        "./ini/" + deviceType + ".yaml",
        "./ini/" + deviceType + ".ini",
        "./ini/orvane/" + id + ".yaml",
        "./ini/orvane/" + id + ".ini",
        "./ini/orvane/" + deviceType + ".yaml",
        "./ini/orvane/" + deviceType + ".ini",
    }};
}

std::string find_signal_file(unsigned dataId, const std::string& deviceType, std::ostream& trace) {
    std::string found;
    for (const std::string& path : signal_file_candidates(dataId, deviceType)) {
        // A directory of that name also passes, and the search ends there: later candidates are
        // not tried even if this one cannot be read.
        if (access(path.c_str(), F_OK) == 0) {
            found = path;
            break;
        }
    }
    if (found.empty())
        trace << "data_id:" << dataId << " model:" << deviceType << " b ini not found" << std::endl;
    trace << "parse ini/yaml filename:" << found << std::endl;
    return found;
}

SignalFileForm signal_file_form(const std::string& name) {
    if (ends_with(name, ".yaml")) return SignalFileForm::kYaml;
    if (ends_with(name, ".ini")) return SignalFileForm::kIni;
    return SignalFileForm::kNone;
}

std::pair<std::string, std::string> split_signal_value(const std::string& value) {
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) return {value, value};
    // "1001,Temp,C" gives "1001" and "Temp,C". With the comma at the very end, substr starts at
    // the text's size, which is allowed and gives an empty name.
    return {value.substr(0, comma), value.substr(comma + 1)};
}

// The file is parsed whole into tree first, so one that cannot be opened or parsed leaves both
// maps untouched. get_child throws for a missing section.
void read_ini_signals(const std::string& path, AiSignalMap& ai, AlarmSignalMap& alarms, std::ostream& trace) {
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(path, tree, std::locale());
    // AI is stored whole before ALARM is looked up, so a file without ALARM keeps its AI entries.
    for (const auto& entry : tree.get_child("AI")) ai[entry.first] = split_signal_value(entry.second.data());
    // Only the id part is kept; an alarm's name is dropped.
    for (const auto& entry : tree.get_child("ALARM")) {
        const std::string id = split_signal_value(entry.second.data()).first;
        alarms[entry.first] = id;
        trace << "alarmSignalIdMap_ " << entry.first << " : " << id << std::endl;
    }
}

// Loading finishes before either map is touched. A key or value that is not a scalar throws from
// as() in the middle of a loop, with the entries before it already stored.
void read_yaml_signals(const std::string& path, AiSignalMap& ai, AlarmSignalMap& alarms) {
    // Const nodes throughout: operator[] on a non-const node would insert the key it looks for.
    const YAML::Node doc = YAML::LoadFile(path);
    if (const YAML::Node group = doc["AI"]) {
        for (const auto& entry : group)
            ai[entry.first.as<std::string>()] = split_signal_value(entry.second.as<std::string>());
    }
    if (const YAML::Node group = doc["ALARM"]) {
        for (const auto& entry : group)
            alarms[entry.first.as<std::string>()] = split_signal_value(entry.second.as<std::string>()).first;
    }
}

// Prints the whole map in label order, including entries that were there before the file was read.
void print_ai_signals(unsigned dataId, const AiSignalMap& ai, std::ostream& trace) {
    trace << "AI " << dataId << std::endl;
    for (const auto& entry : ai)
        trace << "first:" << entry.first << " second:" << entry.second.first << " name:" << entry.second.second
              << std::endl;
}

void read_signal_file(const std::string& path, unsigned dataId, AiSignalMap& ai, AlarmSignalMap& alarms,
                      std::ostream& trace) {
    switch (signal_file_form(path)) {
    case SignalFileForm::kYaml:
        read_yaml_signals(path, ai, alarms);
        break;
    case SignalFileForm::kIni:
        read_ini_signals(path, ai, alarms, trace);
        break;
    // Returning here skips the closing lines. Paths from find_signal_file do not get this far, as
    // each candidate ends in one of the two known forms.
    case SignalFileForm::kNone:
        return;
    }
    print_ai_signals(dataId, ai, trace);
}

void read_signal_definitions(unsigned dataId, const std::string& deviceType, AiSignalMap& ai,
                             AlarmSignalMap& alarms, std::ostream& trace) {
    const std::string path = find_signal_file(dataId, deviceType, trace);
    // Without a file both maps stay as they were, and the trace holds just the lines of the
    // search.
    if (path.empty()) return;
    read_signal_file(path, dataId, ai, alarms, trace);
}

}  // namespace unidata
