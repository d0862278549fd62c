// A valid site read into the model a poller takes: the example site, inline settings, defaults,
// and the one-line site of the single-device flags.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "site/SiteReader.h"
#include "site/YamlJson.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// A parse error is recorded with ADD_FAILURE, which marks the test failed but lets it run on, so
// the caller still gets whatever was read. The ASSERT macros cannot be used here because they need
// a function returning void.
Json::Value json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errors)) ADD_FAILURE() << errors;
    return v;
}

Json::Value json_file(const std::string& path) { return json(e2e::read_file(path)); }

// weakly_canonical resolves links and dot parts and accepts a path whose tail does not exist, so
// two spellings of one directory compare equal as strings.
std::string canonical(const std::string& path) { return fs::weakly_canonical(path).string(); }

TEST(SiteModel, TheExampleSite) {
    const std::string dir = canonical(EXAMPLES_DIR "/site");
    const site::Site s = site::read_site(EXAMPLES_DIR "/site/site.yaml");
    // ASSERT rather than EXPECT, because the lines are indexed below and a shorter list would be
    // read past its end.
    ASSERT_EQ(s.lines.size(), 2u);
    // A site without an mqtt block leaves an undefined YAML node, not an empty map.
    EXPECT_FALSE(s.mqtt.IsDefined());

    const site::Line& room = s.lines[0];
    EXPECT_EQ(room.name, "room");
    EXPECT_TRUE(room.simulated());
    EXPECT_EQ(room.settings.baud, 9600);
    EXPECT_EQ(room.settings.parity, 'N');
    EXPECT_EQ(room.settings.stopBits, 1);
    EXPECT_FALSE(room.settings.rs485);
    // 130 bits at 9600 baud take 13.54 ms, which counts as 14.
    EXPECT_EQ(room.settings.timeoutMs, 114);  // 100 ms and the longest reply of the read plan, 13 characters of 10 bits
    EXPECT_EQ(room.settings.lateGuardMs, room.settings.timeoutMs);
    EXPECT_EQ(room.intervalMs, 1000u);
    EXPECT_EQ(room.settings.minGapMs, 0);
    // The path stands here just as it was passed to read_site, not made canonical, followed by the
    // line number in the YAML.
    EXPECT_EQ(room.where, EXAMPLES_DIR "/site/site.yaml:6");
    ASSERT_EQ(room.devices.size(), 3u);

    // In the order given, each with its settings and the site's slave put in.
    const site::Device& mode1 = room.devices[0];
    EXPECT_EQ(mode1.dataId, 11u);
    EXPECT_EQ(mode1.slave, 1);
    EXPECT_EQ(canonical(mode1.workdir), dir + "/sensor11");
    EXPECT_TRUE(fs::exists(mode1.workdir + "/ini/11.yaml"));
    EXPECT_EQ(canonical(mode1.settingsFile), dir + "/sensor11/settings.json");
    // The file is read again here and only the slave is replaced. The whole trees are then
    // compared, so any other key that the reader added, lost or changed fails the test.
    Json::Value expected = json_file(EXAMPLES_DIR "/site/sensor11/settings.json");
    expected["modbus"]["slave"] = 1;
    EXPECT_EQ(mode1.settings, expected);

    const site::Device& drifting = room.devices[1];
    EXPECT_EQ(drifting.slave, 2);
    EXPECT_EQ(canonical(drifting.workdir), dir);
    EXPECT_TRUE(drifting.simulated.drift);
    // These settings come from outside the site's directory, while the device's workdir is the
    // site's directory itself.
    expected = json_file(EXAMPLES_DIR "/settings/mode5.json");
    expected["modbus"]["slave"] = 2;
    EXPECT_EQ(drifting.settings, expected);

    const site::Device& inlined = room.devices[2];
    EXPECT_EQ(inlined.table, "input");
    // Inline settings have no file behind them, so the name stays empty. Slave and table are still
    // merged under modbus, next to the keys that were given.
    EXPECT_EQ(inlined.settingsFile, "");
    EXPECT_EQ(inlined.settings, json(R"({"appSetting": {"b_mode": "5"}, "modbus": {"slave": 3, "table": "input"},
        "thresholdSetting": {"humidity": {"ID": "HUMIALM", "SignalName": "湿度", "LowValue": "40",
        "LowReconverValue": "42", "LowAlarmLevel": "1"}}})"));

    // The built-in sensor of the line: one slave per device, with its own block.
    const qsim::LineOptions sim = site::simulated_line(room);
    // The slaves keep the order of the devices: the second has the drift of room.devices[1], and
    // the third carries the registers of the inline device.
    ASSERT_EQ(sim.slaves.size(), 3u);
    EXPECT_EQ(sim.slaves[0].slave, 1);
    EXPECT_FALSE(sim.slaves[0].drift);
    EXPECT_TRUE(sim.slaves[1].drift);
    EXPECT_EQ(sim.slaves[2].slave, 3);
    EXPECT_EQ(sim.slaves[2].regs, (std::vector<std::pair<int, int>>{{1, 380}}));

    const site::Line& cabinet = s.lines[1];
    EXPECT_EQ(cabinet.name, "cabinet");
    EXPECT_EQ(cabinet.settings.baud, 19200);
    EXPECT_EQ(cabinet.settings.parity, 'E');
    // 143 bits at 19200 baud take 7.45 ms, hence the 8.
    EXPECT_EQ(cabinet.settings.timeoutMs, 100 + 8);  // 13 characters of 11 bits, rounded up
    EXPECT_EQ(cabinet.intervalMs, 2000u);
    ASSERT_EQ(cabinet.devices.size(), 1u);
    EXPECT_EQ(cabinet.devices[0].dataId, 21u);
    EXPECT_EQ(cabinet.devices[0].slave, 7);
    EXPECT_EQ(site::simulated_line(cabinet).parity, 'E');
}

TEST(SiteModel, EveryLineSettingAndTheMqttBlock) {
    e2e::TempDir dir;
    dir.write("a/b/.keep", "");
    // After the YAML text come the name that each reported position starts with and the directory
    // against which relative paths such as a/b and frames.log are resolved.
    const site::Site s = site::parse_site(
        "lines:\n"
        "  - name: bus1\n"
        "    port: /dev/ttyUSB0\n"
        "    baud: 115200\n"
        "    parity: odd\n"
        "    stop_bits: 2\n"
        "    rs485: true\n"
        "    timeout_ms: 250\n"
        "    interval_ms: 0\n"
        "    min_gap_ms: 5\n"
        "    late_guard_ms: 400\n"
        "    devices:\n"
        "      - {data_id: 4294967295, slave: 247, workdir: a/b, table: holding}\n"
        "  - name: bus2\n"
        "    simulated: {frame_log: frames.log}\n"
        "    timeout_ms: 120\n"
        "    devices:\n"
        "      - {data_id: 0, slave: 247, simulated: {registers: {0: 0, 18: 65535}, drop_every: 1, corrupt_every: 3,\n"
        "                                           exception_every: 4, delay_ms: 20}}\n"
        "mqtt:\n"
        "  broker: localhost\n",
        "site.yaml", dir.path());
    ASSERT_EQ(s.lines.size(), 2u);
    const site::Line& l = s.lines[0];
    EXPECT_EQ(l.settings.port, "/dev/ttyUSB0");
    EXPECT_FALSE(l.simulated());
    EXPECT_EQ(l.settings.baud, 115200);
    EXPECT_EQ(l.settings.parity, 'O');
    EXPECT_EQ(l.settings.stopBits, 2);
    EXPECT_TRUE(l.settings.rs485);
    EXPECT_EQ(l.settings.timeoutMs, 250);
    // An interval of 0 that is written out is kept as 0.
    EXPECT_EQ(l.intervalMs, 0u);
    EXPECT_EQ(l.settings.minGapMs, 5);
    // The guard can differ from the timeout, here 400 against 250. The second line leaves it out
    // and gets its own timeout instead.
    EXPECT_EQ(l.settings.lateGuardMs, 400);
    // The largest unsigned 32-bit value, which would not survive a pass through a signed int. The
    // second line's device takes the other end, 0.
    EXPECT_EQ(l.devices[0].dataId, 4294967295u);
    EXPECT_EQ(l.devices[0].workdir, dir.path() + "/a/b");
    // No settings were given for this device, so the tree holds nothing but the merged slave and
    // table.
    EXPECT_EQ(l.devices[0].settings, json(R"({"modbus": {"slave": 247, "table": "holding"}})"));
    // Positions count lines within the string above, so a line added to that text moves this
    // number and the one expected for the broker.
    EXPECT_EQ(l.devices[0].where, "site.yaml:13");

    const site::Line& sim = s.lines[1];
    EXPECT_EQ(sim.frameLog, dir.path() + "/frames.log");
    EXPECT_EQ(sim.settings.lateGuardMs, 120);  // the timeout given
    const qsim::SlaveOptions& o = sim.devices[0].simulated;
    EXPECT_EQ(o.slave, 247);  // the same address on another line
    // The YAML map of registers becomes pairs of address and value, here with the lowest and
    // highest 16-bit values.
    EXPECT_EQ(o.regs, (std::vector<std::pair<int, int>>{{0, 0}, {18, 65535}}));
    EXPECT_EQ(o.dropEvery, 1u);
    EXPECT_EQ(o.corruptEvery, 3u);
    EXPECT_EQ(o.exceptionEvery, 4u);
    EXPECT_EQ(o.delayMs, 20u);

    // The block stays a YAML node, and where() can still turn a node inside it into a file
    // position.
    ASSERT_TRUE(s.mqtt.IsMap());
    EXPECT_EQ(s.mqtt["broker"].as<std::string>(), "localhost");
    EXPECT_EQ(s.where(s.mqtt["broker"]), "site.yaml:21");
}

TEST(SiteModel, ALineOverTheNetworkConnectsWithinItsTimeout) {
    const site::Site s = site::parse_site(
        "lines:\n"
        "  - {name: a, port: \"modbus-tcp://[::1]:1502\", connect_timeout_ms: 250, devices: [{data_id: 1, slave: 1}]}\n"
        "  - {name: b, port: \"tcp://gw.local:4001\", devices: [{data_id: 2, slave: 1}]}\n",
        "site.yaml", ".");
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines[0].settings.port, "modbus-tcp://[::1]:1502");
    EXPECT_EQ(s.lines[0].settings.connectTimeoutMs, 250);
    // The second line gives no connect timeout, so this is the default.
    EXPECT_EQ(s.lines[1].settings.connectTimeoutMs, 3000);
}

TEST(SiteModel, InlineYamlBecomesTheJsonItStandsFor) {
    const struct {
        const char* yaml;
        const char* json;
    } cases[] = {
        {"{a: 1, b: -2, c: 1.5, d: 2e3, e: true, f: false, g: null, h: ~, i: , j: text}",
         R"({"a": 1, "b": -2, "c": 1.5, "d": 2000.0, "e": true, "f": false, "g": null, "h": null, "i": null, "j": "text"})"},
        {R"({a: "1", b: 'true', c: "", d: 温度})", R"({"a": "1", "b": "true", "c": "", "d": "温度"})"},
        {"{list: [1, x, [2]], nested: {k: {v: 0.25}}}", R"({"list": [1, "x", [2]], "nested": {"k": {"v": 0.25}}})"},
        {"{big: 18446744073709551615, huge: 99999999999999999999, neg: -9223372036854775808}",
         R"({"big": 18446744073709551615, "huge": 1e20, "neg": -9223372036854775808})"},
        {"{v: 1.2.3, w: .5, x: 0x10, y: inf, z: +7}", R"({"v": "1.2.3", "w": 0.5, "x": "0x10", "y": "inf", "z": 7})"},
    };
    // jsoncpp's equality compares the kind of a value as well as its content: 2e3 must come out as
    // a real to match 2000.0, and a quoted "1" must stay a string. Text such as 1.2.3, 0x10 or inf
    // is expected as a string too.
    for (const auto& c : cases) EXPECT_EQ(site::to_json(YAML::Load(c.yaml)), json(c.json)) << c.yaml;
}

TEST(SiteModel, TheSingleDeviceFlagsMeanOneLineWithOneDevice) {
    site::SingleDevice flags;
    flags.dataId = 12;
    flags.settings = json(R"({"modbus": {"slave": 7}, "appSetting": {"b_mode": "5"}})");
    flags.line.baud = 19200;
    flags.line.parity = 'E';
    flags.simulated.drift = true;

    // Without --slave the settings name the sensor.
    site::Site s = site::single_device_site(flags);
    ASSERT_EQ(s.lines.size(), 1u);
    ASSERT_EQ(s.lines[0].devices.size(), 1u);
    const site::Line& line = s.lines[0];
    EXPECT_TRUE(line.simulated());
    // The flags set no timeout, so it is worked out from the baud rate and parity they do set, and
    // the late guard follows it.
    EXPECT_EQ(line.settings.timeoutMs, site::default_timeout_ms(19200, 'E', 1));
    EXPECT_EQ(line.settings.lateGuardMs, line.settings.timeoutMs);
    EXPECT_EQ(line.devices[0].dataId, 12u);
    EXPECT_EQ(line.devices[0].slave, 7);
    EXPECT_EQ(line.devices[0].settings, flags.settings);
    EXPECT_EQ(site::simulated_line(line).slaves.at(0).slave, 7);
    EXPECT_TRUE(site::simulated_line(line).slaves.at(0).drift);

    // --slave wins, and goes into the settings.
    flags.slaveGiven = true;
    flags.slave = 3;
    flags.line.timeoutMs = 50;
    // A given 0 must be told apart from a guard that was not set: it stays 0 and does not become
    // the timeout of 50.
    flags.line.lateGuardMs = 0;
    flags.line.minGapMs = 4;
    s = site::single_device_site(flags);
    EXPECT_EQ(s.lines[0].devices[0].slave, 3);
    EXPECT_EQ(s.lines[0].devices[0].settings["modbus"]["slave"], 3);
    EXPECT_EQ(s.lines[0].settings.timeoutMs, 50);
    EXPECT_EQ(s.lines[0].settings.lateGuardMs, 0);
    EXPECT_EQ(s.lines[0].settings.minGapMs, 4);

    // Neither: slave 1, and the settings stay as they were.
    site::SingleDevice plain;
    s = site::single_device_site(plain);
    EXPECT_EQ(s.lines[0].devices[0].slave, 1);
    // An empty object is not equal to a null value in jsoncpp. The default slave 1 appears in the
    // device but is not written into its settings.
    EXPECT_EQ(s.lines[0].devices[0].settings, Json::Value(Json::objectValue));

    plain.slaveGiven = true;
    // Modbus keeps address 0 for broadcast, so no device can have it. slaveGiven makes this a real
    // 0 and not a missing flag.
    plain.slave = 0;
    EXPECT_THROW(site::single_device_site(plain), std::invalid_argument);

    // --port over the network is checked by the site's parser, before anything opens.
    site::SingleDevice net;
    net.line.port = "modbus-tcp://gw:502";
    net.line.connectTimeoutMs = 250;
    s = site::single_device_site(net);
    EXPECT_EQ(s.lines[0].settings.connectTimeoutMs, 250);
    net.line.port = "tcp://gw";
    // Caught by hand because the message is checked too, which EXPECT_THROW does not do.
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
        site::single_device_site(net);
        ADD_FAILURE() << "tcp://gw taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "--port \"tcp://gw\": not HOST:PORT");
    }

    // A settings file's slave outside any int: refused as any slave out of range, where jsoncpp's
    // own conversion once threw past devhost.
    for (const char* slave : {"4294967296", "-4294967296", "18446744073709551615", "248"}) {
        SCOPED_TRACE(slave);
        site::SingleDevice fromFile;
        // The number is pasted in as text so that it goes through the JSON parser as it would from
        // a file. Cut to 32 bits, 4294967296 would become 0 and 18446744073709551615 would become
        // -1, while 248 is just one above the highest slave address.
        fromFile.settings = json(std::string(R"({"modbus": {"slave": )") + slave + "}}");
        EXPECT_THROW(site::single_device_site(fromFile), std::invalid_argument);
    }
}

}  // namespace
