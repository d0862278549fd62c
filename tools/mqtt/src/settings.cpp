/*
 * Completes the settings after they have been read, and refuses those that cannot work. finish()
 * checks the given values first, then derives what was left empty from the host name, the process
 * id and the machine id, and checks the derived values too; the password is read last. Each
 * failure goes through check(), which throws a SettingsError at the first problem and names where
 * the value was set. Settings are changed in place, so after a throw they may be half filled and
 * should not be used.
 */
#include "mqtt/settings.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/utf8.h"

namespace mqtt {

// Null when the variable is not set; read_password() tests for that and for an empty value.
const char* process_environment(const char* name) { return std::getenv(name); }

std::string machine_hostname() {
    // The zeroed buffer and the length less one keep the name terminated even when gethostname()
    // cuts it short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

namespace {

// key is the YAML key; the message starts with where it was set, when known.
void check(const Settings& s, bool ok, const std::string& key, const std::string& what) {
    // With the origin known, a bad port reads "--mqtt-port: mqtt.port: must be 1 to 65535";
    // without it the text starts at "mqtt.".
    if (ok) return;
    auto where = s.origins.find(key);
    std::string origin = where == s.origins.end() ? std::string() : where->second + ": ";
    throw SettingsError(origin + "mqtt." + key + ": " + what);
}

// A prefix is published under, never subscribed with: no wildcards. A topic that starts with
// "$" is the broker's own ($SYS). Empty levels ("/lead", "a//b", "trail/") are legal topics.
// Text the broker takes: UTF-8 without control characters.
bool valid_topic(const std::string& prefix) {
    return !prefix.empty() && prefix.front() != '$' && prefix.find_first_of("+#") == std::string::npos &&
           prefix.size() <= 32767 && !qtools::has_control_or_invalid(prefix);
}

// Discovery topics are parsed by their levels, so none of them may be empty.
bool valid_topic_levels(const std::string& prefix) {
    // Tests the first and last character and a double slash: together these are all the ways a
    // level can be empty.
    return valid_topic(prefix) && prefix.front() != '/' && prefix.back() != '/' &&
           prefix.find("//") == std::string::npos;
}

bool valid_unit_id(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// finish() has already refused a file and a variable given together, so the order of the two does
// not matter. Each check() with false throws, so the lines after it may rely on a readable file
// and a value that is not null.
Secret read_password(const Settings& s, const Environment& env) {
    if (!s.passwordFile.empty()) {
        std::ifstream in(s.passwordFile);
        if (!in) check(s, false, "password_file", "cannot read " + s.passwordFile);
        std::string line;
        std::getline(in, line);
        // getline() drops the line feed only; a file with Windows line ends would otherwise leave
        // a carriage return in the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) check(s, false, "password_file", s.passwordFile + " holds no password");
        return Secret(line);
    }
    if (!s.passwordEnv.empty()) {
        const char* value = env(s.passwordEnv.c_str());
        if (!value || !*value) check(s, false, "password_env", s.passwordEnv + " is not set");
        return Secret(value);
    }
    return Secret();
}

}  // namespace

// The same machine id gives the same unit id at every start, whatever its letter case or
// surrounding spaces. Empty when the text is not 32 hexadecimal digits; one written with dashes is
// turned away as well.
std::string unit_id_from_machine_id(const std::string& machineId) {
    std::string id;
    for (char c : machineId)
        if (std::isxdigit(static_cast<unsigned char>(c))) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (!std::isspace(static_cast<unsigned char>(c))) return "";
    if (id.size() != 32) return "";
    // A namespace of our own, so that the result names this system's unit and nothing else.
    const boost::uuids::uuid ns = boost::uuids::string_generator()("6f0c1a52-3b7e-4d1e-9a43-5c2f8e71d0b4");
    const boost::uuids::uuid u = boost::uuids::name_generator_sha1(ns)(id);
    // Skips the dash at position 8: "01234567-89ab-..." becomes "0123456789ab".
    return boost::uuids::to_string(u).substr(0, 8) + boost::uuids::to_string(u).substr(9, 4);
}

void finish(Settings& s, const std::string& hostname, const Environment& env) {
    check(s, !s.host.empty(), "host", "must not be empty");
    // 0 passes: it stands for a port not given and is replaced below.
    check(s, s.port >= 0 && s.port <= 65535, "port", "must be 1 to 65535");
    check(s, s.qos >= 0 && s.qos <= 2, "qos", "must be 0, 1 or 2");
    check(s, s.keepAliveSeconds >= 5 && s.keepAliveSeconds <= 65535, "keep_alive", "must be 5 to 65535 seconds");
    check(s, s.queueSize >= 1, "queue_size", "must be at least 1");
    check(s, s.historyRate >= 1, "history_rate", "must be at least 1");
    check(s, s.reconnectMinSeconds >= 1, "reconnect_min", "must be at least 1 second");
    check(s, s.reconnectMaxSeconds >= s.reconnectMinSeconds, "reconnect_max", "must not be below reconnect_min");
    check(s, s.passwordFile.empty() || s.passwordEnv.empty(), "password_env",
          "give a password file or an environment variable, not both");
    // The error names the file that was given, as only that one can have an origin to show.
    check(s, s.keyFile.empty() == s.certFile.empty(), s.keyFile.empty() ? "cert_file" : "key_file",
          "a client certificate needs its key, and a key its certificate");
    for (int r : s.allowedRegisters) check(s, r >= 0 && r <= 65535, "allowed_registers", "registers are 0 to 65535");

    // Must come before the CA check and the default port, which both depend on tls. A client
    // certificate alone turns TLS on and then fails for want of a CA file.
    if (!s.caFile.empty() || !s.certFile.empty()) s.tls = true;
    if (s.tls) check(s, !s.caFile.empty(), "tls", "TLS needs a CA file to check the broker");
    if (s.port == 0) s.port = s.tls ? 8883 : 1883;
    if (s.prefix.empty()) s.prefix = "quelvar/" + hostname;
    check(s, valid_topic(s.prefix), "prefix",
          "a topic without wildcards, not starting with $, in UTF-8 without control characters");
    check(s, valid_topic_levels(s.discoveryPrefix), "discovery_prefix",
          "a topic without wildcards or empty levels, not starting with $, in UTF-8 without control characters");
    // The process id keeps two programs on one host apart: a broker closes the older connection
    // when a second one comes with the same client id.
    if (s.clientId.empty()) s.clientId = "quelvar-" + hostname + "-" + std::to_string(getpid());
    // MQTT sends a string with a two-byte length, so 65535 bytes is the most it can carry.
    check(s, s.clientId.size() <= 65535, "client_id", "too long");

    if (s.unitId.empty()) {
        std::ifstream in(s.machineIdFile);
        std::string line;
        // A file that cannot be opened leaves line empty, which gives an empty id and ends in the
        // check below.
        std::getline(in, line);
        s.unitId = unit_id_from_machine_id(line);
        check(s, !s.unitId.empty(), "unit_id",
              "not given, and " + s.machineIdFile + " holds no machine id to make one from");
    }
    check(s, valid_unit_id(s.unitId), "unit_id", "1 to 64 letters, digits, '_' or '-'");

    s.password = read_password(s, env);
    check(s, s.password.empty() || !s.user.empty(), "user", "a password needs a user name");
}

// Tells that a password is set, never what it is. Call it after finish(), or the port and the
// prefix may still be unset.
std::string Settings::describe() const {
    std::ostringstream out;
    out << (tls ? "mqtts://" : "mqtt://") << host << ':' << port << " prefix " << prefix << " qos " << qos
        << (protocol == Protocol::V5 ? " MQTT 5" : " MQTT 3.1.1");
    if (tls) out << (verifyHostname ? " (server name checked)" : " (server name NOT checked)");
    if (!user.empty()) out << " user " << user << (password.empty() ? "" : ", password set");
    return out.str();
}

}  // namespace mqtt
