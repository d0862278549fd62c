// What the publisher needs to reach a broker and what it publishes. Filled from a site file's
// `mqtt:` block and from command-line flags, then completed by finish(): defaults that depend on
// the machine, the password from its file or environment variable, and the checks.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mqtt {

// A setting that cannot be used. The message names where it came from ("site.yaml:7: mqtt.port:
// ..." or "--mqtt-port: ...") and never carries the password.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A password: kept for the connection only. It has no way to be printed; describe() of the
// settings says whether one is set, never what it is.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    bool empty() const { return value_.empty(); }
    const char* c_str() const { return value_.c_str(); }

private:
    std::string value_;
};

enum class Protocol { V311, V5 };

struct Settings {
    bool enabled = false;  // publishing at all; set by --mqtt-host or an `mqtt:` block
    std::string host = "localhost";
    int port = 0;          // 0: 1883, or 8883 with TLS
    std::string clientId;  // empty: "quelvar-<hostname>-<pid>"
    std::string prefix;    // empty: "quelvar/<hostname>"
    int qos = 1;
    int keepAliveSeconds = 60;
    Protocol protocol = Protocol::V311;

    bool tls = false;       // on when any TLS file is given
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    bool verifyHostname = true;

    std::string user;
    std::string passwordFile;  // the first line of the file
    std::string passwordEnv;   // the name of an environment variable
    Secret password;           // filled by finish()

    std::size_t queueSize = 1000;  // messages waiting for the broker
    unsigned historyRate = 50;     // missed rounds republished per second, at most
    unsigned stopDrainSeconds = 5; // a clean stop waits this long, at most, for missed rounds still to go
    int reconnectMinSeconds = 1;   // back-off doubles from here...
    int reconnectMaxSeconds = 30;  // ...up to here

    bool discovery = true;  // Home Assistant discovery messages
    std::string discoveryPrefix = "homeassistant";
    // What the entities' ids are made of, with each device's data id: never the prefix or the
    // host name, so that renaming the unit keeps its entities. Empty: from machineIdFile.
    std::string unitId;
    std::string machineIdFile = "/etc/machine-id";
    bool serialNumber = false;  // the sensor's id as the device's serial_number (see the README)
    bool labels = false;        // the state also under the driver's labels

    bool writes = false;                  // <prefix>/<data id>/set accepted at all
    std::vector<int> allowedRegisters;    // and then only for these registers

    // Where each key was set: "site.yaml:7" or "--mqtt-port", for the messages of finish().
    std::map<std::string, std::string> origins;

    // A line for the display: broker, prefix, QoS, TLS, user; "password set" at most.
    std::string describe() const;
};

// Reads an environment variable; null when unset. Tests give their own.
using Environment = std::function<const char*(const char*)>;
const char* process_environment(const char* name);

// The unit id derived from a machine id: the first 12 hex digits of a name-based UUID of it, so
// that the machine id itself is not published. Empty when machineId holds no id.
std::string unit_id_from_machine_id(const std::string& machineId);

// Fills the defaults that depend on the machine, reads the password and checks every value.
// Throws SettingsError. hostname is the machine's name (the default prefix and client id).
void finish(Settings& settings, const std::string& hostname, const Environment& env = process_environment);

// The machine's host name, "localhost" when it has none.
std::string machine_hostname();

}  // namespace mqtt
