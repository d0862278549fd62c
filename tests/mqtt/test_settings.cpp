// Settings from a site file's mqtt: block and from flags, completed by finish().
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <fstream>

#include "broker.h"
#include "mqtt/settings.h"
#include "mqtt/settings_flags.h"
#include "mqtt/settings_yaml.h"

namespace {

using mqtt::Settings;
using mqtt::SettingsError;

// No variable is set but the ones a test gives.
struct Env {
    // get() returns a callable that holds a pointer to this Env, and the text it hands out lives
    // in vars, so the Env must outlive both. Env{}.get() written inside a finish() call is fine,
    // as the temporary lasts until that statement ends.
    std::map<std::string, std::string> vars;
    mqtt::Environment get() const {
        return [this](const char* name) -> const char* {
            auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        };
    }
};

// Settings whose unit id does not depend on the machine the tests run on.
Settings fresh() {
    // With unitId filled in, finish() has no need of a machine id file. Tests about the unit id
    // itself start from a plain Settings instead.
    Settings s;
    s.unitId = "u1";
    return s;
}

// Starts from fresh(), so unitId is "u1" unless the block gives one. Unknown keys and values of
// the wrong type throw here already, while ranges wait for finish(). The name passed in is what
// error messages begin with, as in "site.yaml:3: ".
Settings from_yaml(const std::string& text) {
    Settings s = fresh();
    YAML::Node site = YAML::Load(text);
    mqtt::read_yaml(site["mqtt"], "site.yaml", s);
    return s;
}

// Turns a SettingsError into its text and gives "" when f() throws nothing. An exception of
// another type passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const SettingsError& e) {
        return e.what();
    }
    return "";
}

TEST(Settings, DefaultsFollowTheMachineAndTls) {
    Settings s = fresh();
    mqtt::finish(s, "unit7", Env{}.get());
    EXPECT_EQ(s.prefix, "quelvar/unit7");
    EXPECT_EQ(s.port, 1883);
    EXPECT_EQ(s.qos, 1);
    // rfind() from position 0 can match only at the start, so this checks how the id begins and
    // leaves open what follows the last dash.
    EXPECT_EQ(s.clientId.rfind("quelvar-unit7-", 0), 0u);
    EXPECT_FALSE(s.writes);
    EXPECT_TRUE(s.discovery);

    Settings t = fresh();
    // The CA file alone switches TLS on, and with it the default port goes from 1883 to 8883.
    t.caFile = "ca.crt";
    mqtt::finish(t, "unit7", Env{}.get());
    EXPECT_TRUE(t.tls);
    EXPECT_EQ(t.port, 8883);
    EXPECT_TRUE(t.verifyHostname);
}

TEST(Settings, YamlBlockIsRead) {
    Settings s = from_yaml(R"(
mqtt:
  host: broker.site
  port: 1884
  client_id: unit-7
  prefix: plant/hall2
  qos: 2
  keep_alive: 30
  protocol: "5"
  ca_file: /etc/ca.crt
  verify_hostname: false
  user: quelvar
  password_env: MQTT_PASSWORD
  queue_size: 50
  stop_drain: 30
  discovery: false
  writes: true
  allowed_registers: [8, 9]
)");
    Env env{{{"MQTT_PASSWORD", "s3cret"}}};
    mqtt::finish(s, "h", env.get());
    // No key in the block sets enabled; it comes out true just because the block is there.
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.host, "broker.site");
    // ca_file turns TLS on here too, yet the port stays at 1884: the default of 8883 fills in only
    // where none was given.
    EXPECT_EQ(s.port, 1884);
    EXPECT_EQ(s.clientId, "unit-7");
    EXPECT_EQ(s.prefix, "plant/hall2");
    EXPECT_EQ(s.qos, 2);
    EXPECT_EQ(s.keepAliveSeconds, 30);
    EXPECT_EQ(s.protocol, mqtt::Protocol::V5);
    EXPECT_TRUE(s.tls);
    EXPECT_FALSE(s.verifyHostname);
    EXPECT_EQ(std::string(s.password.c_str()), "s3cret");
    EXPECT_EQ(s.queueSize, 50u);
    EXPECT_EQ(s.stopDrainSeconds, 30u);
    EXPECT_FALSE(s.discovery);
    EXPECT_TRUE(s.writes);
    EXPECT_EQ(s.allowedRegisters, (std::vector<int>{8, 9}));
}

TEST(Settings, ErrorsNameFileLineAndKey) {
    struct Case {
        const char* yaml;
        const char* error;
    } cases[] = {
        {"mqtt:\n  host: b\n  prot: 1\n", "site.yaml:3: mqtt.prot: unknown setting"},
        {"mqtt:\n  port: many\n", "site.yaml:2: mqtt.port: must be a whole number"},
        {"mqtt:\n  qos: [1]\n", "site.yaml:2: mqtt.qos: must be a whole number"},
        {"mqtt:\n  tls: maybe\n", "site.yaml:2: mqtt.tls: must be true or false"},
        {"mqtt:\n  protocol: \"4\"\n", "site.yaml:2: mqtt.protocol: must be \"3.1.1\" or \"5\""},
        {"mqtt:\n  allowed_registers: 9\n", "site.yaml:2: mqtt.allowed_registers: must be a list of registers"},
        {"mqtt:\n\n  password: hunter2\n",
         "site.yaml:3: mqtt.password: a password is never written in the site file; use password_file or password_env"},
        {"mqtt: 5\n", "site.yaml:1: mqtt: must be a mapping of settings"},
        {"mqtt:\n  stop_drain: -1\n", "site.yaml:2: mqtt.stop_drain: must be 0 or more seconds"},
        // Ranges are checked once all is read, and still name the line.
        {"mqtt:\n  host: b\n  qos: 3\n", "site.yaml:3: mqtt.qos: must be 0, 1 or 2"},
        {"mqtt:\n  port: 70000\n", "site.yaml:2: mqtt.port: must be 1 to 65535"},
        {"mqtt:\n  prefix: a/+/b\n",
         "site.yaml:2: mqtt.prefix: a topic without wildcards, not starting with $, in UTF-8 without control characters"},
        {"mqtt:\n  keep_alive: 1\n", "site.yaml:2: mqtt.keep_alive: must be 5 to 65535 seconds"},
        {"mqtt:\n  password_env: NOPE\n  user: u\n", "site.yaml:2: mqtt.password_env: NOPE is not set"},
        {"mqtt:\n  cert_file: c.pem\n  ca_file: ca\n",
         "site.yaml:2: mqtt.cert_file: a client certificate needs its key, and a key its certificate"},
        {"mqtt:\n  tls: true\n", "site.yaml:2: mqtt.tls: TLS needs a CA file to check the broker"},
    };
    for (const auto& c : cases) {
        // Reading and finishing both run inside the lambda, because some cases throw in
        // read_yaml() and others, like qos: 3, get through it and throw in finish().
        EXPECT_EQ(error_of([&] {
                      Settings s = from_yaml(c.yaml);
                      mqtt::finish(s, "h", Env{}.get());
                  }),
                  c.error)
            << c.yaml;
    }
}

// Topics beginning with $ are the broker's; empty levels are legal topics and stay as given.
TEST(Settings, APrefixIsAnyTopicThatIsNotTheBrokers) {
    // The prefix is set in code and has no recorded origin, so the message starts at the key,
    // without a file and line before it.
    const std::string refused =
        "mqtt.prefix: a topic without wildcards, not starting with $, in UTF-8 without control characters";
    // The byte cases differ in kind: E5 8E 82 is one valid three-byte character, 7F is the control
    // character DEL, C2 85 is valid UTF-8 but encodes a control character, and FF can't occur in
    // UTF-8 at all.
    struct Case {
        std::string prefix;
        bool taken;
    } cases[] = {
        {"/lead", true},          {"a//b", true},          {"trail/", true},      {"plant/\xE5\x8E\x82", true},
        {"$SYS/x", false},        {"$share/g/t", false},   {"a/#", false},        {"a/+", false},
        {"a/\nround 9", false},  {"a/\x7F", false},      {"a/\xC2\x85", false}, {"a/\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        Settings s;
        s.prefix = c.prefix;
        const std::string error = error_of([&] { mqtt::finish(s, "h", Env{}.get()); });
        EXPECT_EQ(error, c.taken ? "" : refused);
        if (c.taken) {
            EXPECT_EQ(s.prefix, c.prefix);
        }
    }
}

TEST(Settings, FlagsWinOverTheSiteFile) {
    Settings s = from_yaml("mqtt:\n  host: file-broker\n  qos: 0\n  prefix: from/file\n");
    mqtt::Flags flags;
    CLI::App app;
    flags.add_to(app);
    // The false says that the string does not begin with a program name, so its first word is
    // parsed as a flag.
    app.parse("--mqtt-protocol 5 --mqtt-no-discovery --mqtt-writes --mqtt-host cli-broker --mqtt-qos 2 "
              "--mqtt-allow-register 9", false);
    // The order matters: apply() after the site file lets flags overwrite it, and finish() last
    // checks the values that won. The prefix has no flag here and keeps the file's value.
    flags.apply(s);
    mqtt::finish(s, "h", Env{}.get());
    EXPECT_EQ(s.host, "cli-broker");
    EXPECT_EQ(s.qos, 2);
    EXPECT_EQ(s.prefix, "from/file");
    EXPECT_TRUE(s.writes);
    EXPECT_FALSE(s.discovery);
    EXPECT_EQ(s.protocol, mqtt::Protocol::V5);
    EXPECT_EQ(s.allowedRegisters, std::vector<int>{9});
    // An origin is what finish() puts before an error: a flag's name here, a file and line for a
    // value from YAML.
    EXPECT_EQ(s.origins["qos"], "--mqtt-qos");

    Settings bad = fresh();
    mqtt::Flags f2;
    CLI::App a2;
    f2.add_to(a2);
    a2.parse("--mqtt-qos 9", false);
    // Neither parse() nor apply() objects to 9. The range is checked in finish(), whose message
    // then starts with the flag.
    f2.apply(bad);
    EXPECT_EQ(error_of([&] { mqtt::finish(bad, "h", Env{}.get()); }), "--mqtt-qos: mqtt.qos: must be 0, 1 or 2");
}

TEST(Settings, PasswordComesFromAFileOrTheEnvironmentAndIsNeverShown) {
    mqtt_test::TempDir dir;
    // Only the first line is the password, without its line break; the second line shows that the
    // rest is ignored.
    dir.write("pw", "from-file\nsecond line\n");
    Settings s = fresh();
    s.user = "quelvar";
    s.passwordFile = dir.file("pw");
    mqtt::finish(s, "h", Env{}.get());
    EXPECT_EQ(std::string(s.password.c_str()), "from-file");
    // describe() may say that a password is set, but its text must not appear there.
    EXPECT_EQ(s.describe().find("from-file"), std::string::npos);
    EXPECT_NE(s.describe().find("password set"), std::string::npos);

    Settings e = fresh();
    e.user = "quelvar";
    // This is the variable's name, not the password; finish() looks it up through the Environment
    // it is given.
    e.passwordEnv = "PW";
    mqtt::finish(e, "h", Env{{{"PW", "from-env"}}}.get());
    EXPECT_EQ(std::string(e.password.c_str()), "from-env");

    Settings missing = fresh();
    missing.user = "u";
    missing.passwordFile = dir.file("absent");
    EXPECT_EQ(error_of([&] { mqtt::finish(missing, "h", Env{}.get()); }),
              "mqtt.password_file: cannot read " + dir.file("absent"));

    // Never on the command line, where every user of the machine can read it.
    mqtt::Flags flags;
    CLI::App app;
    flags.add_to(app);
    // The parse has to throw. Its message must point to --mqtt-password-file and must not repeat
    // the value typed, since errors end up on screens and in logs.
    try {
        app.parse("--mqtt-password hunter2", false);
        FAIL() << "--mqtt-password accepted";
    } catch (const CLI::ParseError& err) {
        std::string what = err.what();
        EXPECT_NE(what.find("--mqtt-password-file"), std::string::npos) << what;
        EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
    }
}

// The unit id: given, or made from the machine id, which itself is never published; never from
// the host name or the prefix.
TEST(Settings, TheUnitIdIsGivenOrMadeFromTheMachineIdAndNothingElse) {
    mqtt_test::TempDir dir;
    const std::string machineId = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    dir.write("machine-id", machineId + "\n");
    const std::string made = mqtt::unit_id_from_machine_id(machineId);
    EXPECT_EQ(made.size(), 12u);
    // The id made is not a piece cut out of the machine id. The checks below add that a trailing
    // newline and upper case change nothing, while another last digit gives another id.
    EXPECT_EQ(machineId.find(made), std::string::npos);
    EXPECT_EQ(mqtt::unit_id_from_machine_id(machineId + "\n"), made);
    EXPECT_EQ(mqtt::unit_id_from_machine_id("3D1219C7C4C5404AAA1F6D2A48ADFDA4"), made);
    EXPECT_NE(mqtt::unit_id_from_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda5"), made);
    // What is not exactly 32 hex digits gives "": nothing, a word, 8 digits, and 34 digits.
    for (const char* bad : {"", "uninitialized", "3d1219c7", "3d1219c7c4c5404aaa1f6d2a48adfda4ff"})
        EXPECT_EQ(mqtt::unit_id_from_machine_id(bad), "") << bad;

    // Two host names, two prefixes, one machine: one unit id.
    Settings a, b;
    a.machineIdFile = b.machineIdFile = dir.file("machine-id");
    b.prefix = "plant/hall2";
    mqtt::finish(a, "unit7", Env{}.get());
    mqtt::finish(b, "renamed", Env{}.get());
    EXPECT_EQ(a.unitId, made);
    EXPECT_EQ(b.unitId, made);

    Settings given = from_yaml("mqtt:\n  unit_id: cold-store_2\n");
    // The file does not exist, which shows that a given unit id makes it unnecessary.
    given.machineIdFile = dir.file("absent");
    mqtt::finish(given, "h", Env{}.get());
    EXPECT_EQ(given.unitId, "cold-store_2");

    // Without an id or a file to make one from, finish() fails rather than fall back on the host
    // name "h".
    Settings none;
    none.machineIdFile = dir.file("absent");
    EXPECT_EQ(error_of([&] { mqtt::finish(none, "h", Env{}.get()); }),
              "mqtt.unit_id: not given, and " + dir.file("absent") + " holds no machine id to make one from");
    // A slash, a space, a plus sign, and 65 characters where 64 are allowed. Reading happens
    // outside error_of(), so the refusal has to come from finish().
    for (const char* bad : {"a/b", "a b", "+", "x2345678901234567890123456789012345678901234567890123456789012345"}) {
        Settings s = from_yaml(std::string("mqtt:\n  unit_id: \"") + bad + "\"\n");
        EXPECT_EQ(error_of([&] { mqtt::finish(s, "h", Env{}.get()); }),
                  "site.yaml:2: mqtt.unit_id: 1 to 64 letters, digits, '_' or '-'")
            << bad;
    }
}

TEST(Settings, DiscoveryFlags) {
    Settings s = fresh();
    mqtt::Flags flags;
    CLI::App app;
    flags.add_to(app);
    app.parse("--mqtt-discovery-prefix ha/test --mqtt-unit-id u9 --mqtt-serial-number --mqtt-labels", false);
    flags.apply(s);
    mqtt::finish(s, "h", Env{}.get());
    EXPECT_EQ(s.discoveryPrefix, "ha/test");
    // The flag replaces the "u1" that fresh() put in.
    EXPECT_EQ(s.unitId, "u9");
    EXPECT_TRUE(s.serialNumber);
    EXPECT_TRUE(s.labels);
    // Origins are keyed by the setting's name in the site file, without "mqtt.".
    EXPECT_EQ(s.origins["discovery_prefix"], "--mqtt-discovery-prefix");
}

}  // namespace
