/*
 * Declares the --mqtt-... command line options and carries what was given over to the settings.
 * Parsing changes no settings: each option hands a setter to Flags::given(), and apply() runs the
 * setters later on settings that may already hold values from elsewhere, so that the command line
 * wins. Each setter also records its flag as the origin of the key, which the checks in finish()
 * put in front of their messages. apply() therefore has to run before finish(), which derives
 * further values from these.
 */
#include "mqtt/settings_flags.h"

#include <CLI/CLI.hpp>

namespace mqtt {

namespace {

// T is the type the text is parsed to, so text that is no number fails in the parser already. The
// option is returned so that the caller can add a check to it.
template <typename T, typename Set>
CLI::Option* option(CLI::App& app, Flags& flags, const std::string& name, const std::string& key,
                    const std::string& help, Set set) {
    // The callback keeps a reference to flags, so the Flags object must outlive the parsing;
    // everything else is copied.
    return app
        .add_option_function<T>(
            "--mqtt-" + name,
            [&flags, name, key, set](const T& value) {
                // value is copied into the setter, as the parser's own is gone by the time apply()
                // runs.
                flags.given([name, key, set, value](Settings& s) {
                    set(s, value);
                    s.origins[key] = "--mqtt-" + name;
                });
            },
            help)
        ->group("MQTT");
}

// Like option(), for a flag without a value. The key may differ from the name: "no-discovery" is
// recorded under "discovery", the setting it changes.
void flag(CLI::App& app, Flags& flags, const std::string& name, const std::string& key, const std::string& help,
          std::function<void(Settings&)> set) {
    app.add_flag_callback(
           "--mqtt-" + name,
           [&flags, name, key, set] {
               flags.given([name, key, set](Settings& s) {
                   set(s);
                   s.origins[key] = "--mqtt-" + name;
               });
           },
           help)
        ->group("MQTT");
}

}  // namespace

// Ranges are not checked here: a port of 70000 parses, and finish() refuses it with the flag's
// name in the message.
void Flags::add_to(CLI::App& app) {
    using S = Settings;
    // The one option that also switches publishing on; the others leave enabled as it was.
    option<std::string>(app, *this, "host", "host", "broker host name; turns publishing on",
                        [](S& s, const std::string& v) { s.host = v, s.enabled = true; });
    option<int>(app, *this, "port", "port", "broker port (1883, or 8883 with TLS)", [](S& s, int v) { s.port = v; });
    option<std::string>(app, *this, "client-id", "client_id", "client id (quelvar-<hostname>-<pid>)",
                        [](S& s, const std::string& v) { s.clientId = v; });
    option<std::string>(app, *this, "prefix", "prefix", "topic prefix (quelvar/<hostname>)",
                        [](S& s, const std::string& v) { s.prefix = v; });
    option<int>(app, *this, "qos", "qos", "quality of service 0, 1 or 2 (1)", [](S& s, int v) { s.qos = v; });
    option<int>(app, *this, "keep-alive", "keep_alive", "keep-alive in seconds (60)",
                [](S& s, int v) { s.keepAliveSeconds = v; });
    // The check lets only these two texts through, so whatever is not "5" in the setter is 3.1.1.
    option<std::string>(app, *this, "protocol", "protocol", "3.1.1 or 5 (3.1.1)",
                        [](S& s, const std::string& v) { s.protocol = v == "5" ? Protocol::V5 : Protocol::V311; })
        ->check(CLI::IsMember({"3.1.1", "5"}));
    flag(app, *this, "tls", "tls", "connect with TLS", [](S& s) { s.tls = true; });
    // Stores the path only; finish() turns TLS on when it finds one, wherever the path came from.
    option<std::string>(app, *this, "ca-file", "ca_file", "CA certificate of the broker (turns TLS on)",
                        [](S& s, const std::string& v) { s.caFile = v; });
    option<std::string>(app, *this, "cert-file", "cert_file", "client certificate",
                        [](S& s, const std::string& v) { s.certFile = v; });
    option<std::string>(app, *this, "key-file", "key_file", "client key",
                        [](S& s, const std::string& v) { s.keyFile = v; });
    // Given as a "no" flag, it clears a setting instead of setting it; without the flag the
    // setting stays as it was.
    flag(app, *this, "no-verify-hostname", "verify_hostname", "do not check the broker's name against its certificate",
         [](S& s) { s.verifyHostname = false; });
    option<std::string>(app, *this, "user", "user", "user name", [](S& s, const std::string& v) { s.user = v; });
    option<std::string>(app, *this, "password-file", "password_file", "file whose first line is the password",
                        [](S& s, const std::string& v) { s.passwordFile = v; });
    option<std::string>(app, *this, "password-env", "password_env", "environment variable holding the password",
                        [](S& s, const std::string& v) { s.passwordEnv = v; });
    // An unsigned type makes the parser turn away a negative number; 0 gets through and is refused
    // by finish().
    option<std::size_t>(app, *this, "queue-size", "queue_size", "messages kept while the broker is away (1000)",
                        [](S& s, std::size_t v) { s.queueSize = v; });
    option<unsigned>(app, *this, "history-rate", "history_rate", "missed rounds republished per second, at most (50)",
                     [](S& s, unsigned v) { s.historyRate = v; });
    // Unlike the queue size and the history rate, 0 is not refused by finish().
    option<unsigned>(app, *this, "stop-drain", "stop_drain",
                     "seconds a clean stop waits, at most, for missed rounds still to be republished (5)",
                     [](S& s, unsigned v) { s.stopDrainSeconds = v; });
    flag(app, *this, "no-discovery", "discovery", "publish no Home Assistant discovery messages",
         [](S& s) { s.discovery = false; });
    option<std::string>(app, *this, "discovery-prefix", "discovery_prefix", "discovery topic prefix (homeassistant)",
                        [](S& s, const std::string& v) { s.discoveryPrefix = v; });
    option<std::string>(app, *this, "unit-id", "unit_id", "what entity ids are made of (from /etc/machine-id)",
                        [](S& s, const std::string& v) { s.unitId = v; });
    flag(app, *this, "serial-number", "serial_number", "the sensor's id as the discovery device's serial_number",
         [](S& s) { s.serialNumber = true; });
    flag(app, *this, "labels", "labels", "the state also under the driver's labels", [](S& s) { s.labels = true; });
    flag(app, *this, "writes", "writes", "accept register writes on <prefix>/<data id>/set", [](S& s) { s.writes = true; });
    // May be given several times: with 5 and then 7 the setter gets both in one list. That list
    // replaces the one already in the settings and does not add to it.
    option<std::vector<int>>(app, *this, "allow-register", "allowed_registers", "a register that writes may change",
                             [](S& s, const std::vector<int>& v) { s.allowedRegisters = v; });
    // Declared only to be refused: whoever tries it is told what to use instead, not just that the
    // option is unknown. The message does not repeat the value, and the empty group keeps the
    // option out of the help.
    app.add_option_function<std::string>(
           "--mqtt-password",
           [](const std::string&) {
               throw CLI::ValidationError("--mqtt-password",
                                          "a password is never given on the command line, where every user of the "
                                          "machine can read it; use --mqtt-password-file or --mqtt-password-env");
           })
        ->group("");
}

// Setters run in the order they are stored, so of two that change the same field the later one
// counts. Fields without a flag given keep their value and their origin.
void Flags::apply(Settings& settings) const {
    for (const auto& set : setters_) set(settings);
}

}  // namespace mqtt
