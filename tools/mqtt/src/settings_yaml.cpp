/*
 * Fills a Settings object from the mqtt block of a YAML file by way of a table that maps each key
 * to a small reader function. read_yaml walks the entries, looks each key up and lets its reader
 * convert the value and store it. A bad value or an unknown key ends the walk with a SettingsError
 * that names the file, the line and the key. Settings the block does not mention keep what the
 * caller put there, apart from the enabled flag, which the presence of a block turns on.
 */
#include "mqtt/settings_yaml.h"

#include <functional>
#include <map>

namespace mqtt {

namespace {

std::string where(const std::string& file, const YAML::Node& node) {
    return file + ":" + std::to_string(node.Mark().line + 1);
}

// Being noreturn, it lets scalar() end in its catch block without a return, and lets readers carry
// on after a check as if the value were good. A message reads like "site.yaml:12: mqtt.port: must
// be a whole number".
[[noreturn]] void fail(const std::string& file, const YAML::Node& node, const std::string& key,
                       const std::string& what) {
    throw SettingsError(where(file, node) + ": mqtt." + key + ": " + what);
}

template <typename T>
T scalar(const std::string& file, const YAML::Node& node, const std::string& key, const char* kind) {
    // A key with nothing after its colon holds a null node, not a scalar, so it is refused here
    // along with lists and mappings.
    if (!node.IsScalar()) fail(file, node, key, std::string("must be ") + kind);
    try {
        return node.as<T>();
    } catch (const YAML::Exception&) {
        // The node is a scalar but its text does not convert, such as "abc" for a number; the
        // library's exception becomes the same SettingsError as above.
        fail(file, node, key, std::string("must be ") + kind);
    }
}

// The whole text has to convert, so 1883 passes and 1.5 is refused.
int integer(const std::string& f, const YAML::Node& n, const std::string& k) {
    return scalar<int>(f, n, k, "a whole number");
}
std::string text(const std::string& f, const YAML::Node& n, const std::string& k) {
    return scalar<std::string>(f, n, k, "a text");
}
// yaml-cpp also takes yes/no and on/off as booleans, so those spellings pass too.
bool boolean(const std::string& f, const YAML::Node& n, const std::string& k) {
    return scalar<bool>(f, n, k, "true or false");
}

using Reader = std::function<void(const std::string& file, const YAML::Node&, const std::string& key, Settings&)>;

// Built once, on the first call, and returned by reference, so the find() and end() in read_yaml
// belong to the same map. A new setting needs one entry here; without it the key is refused as
// unknown.
const std::map<std::string, Reader>& readers() {
    static const std::map<std::string, Reader> table = {
        {"enabled", [](auto& f, auto& n, auto& k, Settings& s) { s.enabled = boolean(f, n, k); }},
        {"host", [](auto& f, auto& n, auto& k, Settings& s) { s.host = text(f, n, k); }},
        {"port", [](auto& f, auto& n, auto& k, Settings& s) { s.port = integer(f, n, k); }},
        {"client_id", [](auto& f, auto& n, auto& k, Settings& s) { s.clientId = text(f, n, k); }},
        {"prefix", [](auto& f, auto& n, auto& k, Settings& s) { s.prefix = text(f, n, k); }},
        {"qos", [](auto& f, auto& n, auto& k, Settings& s) { s.qos = integer(f, n, k); }},
        {"keep_alive", [](auto& f, auto& n, auto& k, Settings& s) { s.keepAliveSeconds = integer(f, n, k); }},
        {"protocol", [](auto& f, auto& n, auto& k, Settings& s) {
             // Compared as text, not as a number, so 5 and "5" both match while 5.0 does not.
             std::string v = text(f, n, k);
             if (v == "3.1.1") s.protocol = Protocol::V311;
             else if (v == "5") s.protocol = Protocol::V5;
             else fail(f, n, k, "must be \"3.1.1\" or \"5\"");
         }},
        {"tls", [](auto& f, auto& n, auto& k, Settings& s) { s.tls = boolean(f, n, k); }},
        {"ca_file", [](auto& f, auto& n, auto& k, Settings& s) { s.caFile = text(f, n, k); }},
        {"cert_file", [](auto& f, auto& n, auto& k, Settings& s) { s.certFile = text(f, n, k); }},
        {"key_file", [](auto& f, auto& n, auto& k, Settings& s) { s.keyFile = text(f, n, k); }},
        {"verify_hostname", [](auto& f, auto& n, auto& k, Settings& s) { s.verifyHostname = boolean(f, n, k); }},
        {"user", [](auto& f, auto& n, auto& k, Settings& s) { s.user = text(f, n, k); }},
        {"password_file", [](auto& f, auto& n, auto& k, Settings& s) { s.passwordFile = text(f, n, k); }},
        {"password_env", [](auto& f, auto& n, auto& k, Settings& s) { s.passwordEnv = text(f, n, k); }},
        {"password", [](auto& f, auto& n, auto& k, Settings&) {
             // Listed so that the key gets this advice instead of "unknown setting". The message
             // carries the key and line but not the value.
             fail(f, n, k, "a password is never written in the site file; use password_file or password_env");
         }},
        {"queue_size", [](auto& f, auto& n, auto& k, Settings& s) {
             int v = integer(f, n, k);
             // Checked while still signed: cast first, -1 would become a huge unsigned size and
             // pass.
             if (v < 1) fail(f, n, k, "must be at least 1");
             s.queueSize = static_cast<std::size_t>(v);
         }},
        {"history_rate", [](auto& f, auto& n, auto& k, Settings& s) {
             int v = integer(f, n, k);
             if (v < 1) fail(f, n, k, "must be at least 1");
             s.historyRate = static_cast<unsigned>(v);
         }},
        {"stop_drain", [](auto& f, auto& n, auto& k, Settings& s) {
             int v = integer(f, n, k);
             // Zero is allowed here, unlike for the two settings above; a negative would wrap in
             // the cast.
             if (v < 0) fail(f, n, k, "must be 0 or more seconds");
             s.stopDrainSeconds = static_cast<unsigned>(v);
         }},
        {"reconnect_min", [](auto& f, auto& n, auto& k, Settings& s) { s.reconnectMinSeconds = integer(f, n, k); }},
        {"reconnect_max", [](auto& f, auto& n, auto& k, Settings& s) { s.reconnectMaxSeconds = integer(f, n, k); }},
        {"discovery", [](auto& f, auto& n, auto& k, Settings& s) { s.discovery = boolean(f, n, k); }},
        {"discovery_prefix", [](auto& f, auto& n, auto& k, Settings& s) { s.discoveryPrefix = text(f, n, k); }},
        {"unit_id", [](auto& f, auto& n, auto& k, Settings& s) { s.unitId = text(f, n, k); }},
        {"serial_number", [](auto& f, auto& n, auto& k, Settings& s) { s.serialNumber = boolean(f, n, k); }},
        {"labels", [](auto& f, auto& n, auto& k, Settings& s) { s.labels = boolean(f, n, k); }},
        {"writes", [](auto& f, auto& n, auto& k, Settings& s) { s.writes = boolean(f, n, k); }},
        {"allowed_registers", [](auto& f, auto& n, auto& k, Settings& s) {
             if (!n.IsSequence()) fail(f, n, k, "must be a list of registers");
             // The list replaces what the settings held before instead of adding to it, so an
             // empty list leaves no registers.
             s.allowedRegisters.clear();
             // The item's own node is passed, so a bad entry is reported at its own line in a
             // multi-line list.
             for (const auto& r : n) s.allowedRegisters.push_back(integer(f, r, k));
         }},
    };
    return table;
}

}  // namespace

// Settings change in place, entry by entry: when this throws, the entries read before the bad one
// have already been applied.
void read_yaml(const YAML::Node& block, const std::string& file, Settings& settings) {
    // A bare "mqtt:" with nothing under it is null and means enabled with the other settings as
    // they stand; no origins are recorded.
    if (block.IsNull()) {
        settings.enabled = true;
        return;
    }
    if (!block.IsMap()) throw SettingsError(where(file, block) + ": mqtt: must be a mapping of settings");
    // Set before the loop so that an explicit "enabled: false" in the block has the last word.
    settings.enabled = true;
    for (const auto& entry : block) {
        const std::string key = entry.first.Scalar();
        auto reader = readers().find(key);
        // Points at the key's node, since the key is what is wrong; the readers get the value's
        // node.
        if (reader == readers().end()) fail(file, entry.first, key, "unknown setting");
        reader->second(file, entry.second, key, settings);
        // Reached only once the reader has accepted the value, so a refused setting leaves no new
        // origin.
        settings.origins[key] = where(file, entry.first);
    }
}

}  // namespace mqtt
