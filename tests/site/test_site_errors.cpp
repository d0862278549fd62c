// Site files with mistakes: each is refused whole, with every problem named by file, line and key.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "site/SiteReader.h"
#include "support.h"

namespace {

// One faulty site and the complete list of complaints it has to cause. A row may hold several
// mistakes, which shows that reading goes on after the first one.
struct BadSite {
    // Serves as the test's name and as the text of a failure, so it should say what is wrong with
    // the site and must differ from the other rows.
    const char* what;
    // The text of the site file. Lines are counted from 1 at each \n, not at each piece of the
    // literal: the long alias rows are spread over many pieces here and are still a single line of
    // YAML, so one line number stands for them.
    const char* yaml;
    // The problems in the order they are reported, which in these rows follows the lines of the
    // text. Each starts with file and line. The key comes next where one is to blame, with its
    // block in front if it is nested, as in simulated.drift; text that is not YAML at all, or that
    // expands or nests too far, has no key to name.
    std::vector<std::string> problems;
};

// The folder the texts are read from: one settings file of each kind and a subfolder.
class SiteErrors : public ::testing::TestWithParam<BadSite> {
protected:
    // GoogleTest runs this once before the first row, and the rows then share the folder, so no
    // row may depend on changing it. Relative paths in the texts, such as those of settings and
    // workdir, are looked up here.
    static void SetUpTestSuite() {
        // Made when the suite starts and not as a static object, so that a run which filters these
        // tests out creates no folder.
        dir_ = new e2e::TempDir;
        // The one settings file without a mistake. It lets the row of missing keys complain about
        // those keys alone, and it is also the workdir that exists but is not a directory.
        dir_->write("good.json", R"({"appSetting": {"b_mode": "5"}})");
        // Stops where a value should follow. The text is 15 characters long, so the parser reports
        // column 16, the place just after its end; changing this text changes the message the
        // table expects.
        dir_->write("broken.json", "{\"appSetting\": ");
        // Valid JSON with the wrong kind of value at the top, so it gets through the parser and
        // has to be caught by the check for an object.
        dir_->write("list.json", "[1, 2]");
        // An object this time, with the mistake one level down. The complaint then names the
        // modbus key and not the file it came from.
        dir_->write("modbus.json", R"({"modbus": 7})");
        // The brackets are balanced, so depth is its only fault as JSON: 2000 levels against the
        // 64 a settings file may have. The same limit is tested on settings written inline in the
        // site.
        dir_->write("deep.json", std::string(2000, '[') + std::string(2000, ']'));
        // The empty file is there only so that its folders exist. A row then gives "sensor" as a
        // settings file, which is found but is not a regular file.
        dir_->write("sensor/ini/.keep", "");
    }
    // Runs once after the last row. GoogleTest builds a new fixture object for each row, so the
    // folder cannot belong to one of them and has to be released here.
    static void TearDownTestSuite() {
        delete dir_;
        // With --gtest_repeat the suite is set up again in the same process, so the pointer is not
        // left aimed at the deleted folder in between.
        dir_ = nullptr;
    }
    // Static because the set-up and tear-down of a suite are static functions and have no fixture
    // object to keep it in.
    static e2e::TempDir* dir_;
};

// A static member that is not inline needs this definition outside the class. It stays null until
// the suite is set up, so nothing that runs earlier, such as the building of the table, may use
// it.
e2e::TempDir* SiteErrors::dir_ = nullptr;

// The complaint after the file, line and key, which its row puts in front. Problems are compared
// as whole strings, so a key added to or moved in the list that the reader prints has to be
// changed here too.
const char* const kUnknownLineKey =
    "unknown key; a line has name, port, simulated, baud, parity, stop_bits, rs485, timeout_ms, interval_ms, min_gap_ms, "
    "late_guard_ms, connect_timeout_ms, devices";

const BadSite kBadSites[] = {
    {"duplicate data id",
     "lines:\n"
     "  - name: a\n"
     "    simulated: {}\n"
     "    devices:\n"
     "      - {data_id: 11, slave: 1}\n"
     "      - {data_id: 11, slave: 2}\n",
     {"site.yaml:6: data_id: 11 is also the data id of the device at line 5"}},
    {"duplicate data id across lines",
     "lines:\n"
     "  - {name: a, simulated: {}, devices: [{data_id: 11, slave: 1}]}\n"
     "  - {name: b, simulated: {}, devices: [{data_id: 11, slave: 1}]}\n",
     {"site.yaml:3: data_id: 11 is also the data id of the device at line 2"}},
    {"two devices with one slave on a line",
     "lines:\n"
     "  - name: bus1\n"
     "    port: /dev/ttyS1\n"
     "    devices:\n"
     "      - {data_id: 11, slave: 4}\n"
     "      - {data_id: 12, slave: 4}\n",
     {"site.yaml:6: slave: 4 is also the slave of data id 11 (line 5) on line bus1"}},
    {"unknown key of a line",
     "lines:\n"
     "  - name: a\n"
     "    simulated: {}\n"
     "    speed: 9600\n"
     "    devices: [{data_id: 1, slave: 1}]\n",
     {std::string("site.yaml:4: speed: ") + kUnknownLineKey}},
    {"unknown key of a device and of the site",
     "lines:\n"
     "  - name: a\n"
     "    simulated: {}\n"
     "    devices:\n"
     "      - {data_id: 1, slave: 1, adress: 3}\n"
     "mqqt: {}\n",
     {"site.yaml:5: adress: unknown key; a device has data_id, slave, name, area, settings, workdir, table, simulated",
      "site.yaml:6: mqqt: unknown key; a site has lines, mqtt"}},
    {"unknown key of a simulated block",
     "lines:\n"
     "  - name: a\n"
     "    simulated: {log: x}\n"
     "    devices:\n"
     "      - {data_id: 1, slave: 1, simulated: {drfit: true}}\n",
     {"site.yaml:3: simulated.log: unknown key; a simulated line has frame_log",
      "site.yaml:5: simulated.drfit: unknown key; a simulated sensor has registers, drift, drop_every, corrupt_every, "
      "exception_every, delay_ms"}},
    {"a key given twice",
     "lines:\n"
     "  - name: a\n"
     "    baud: 9600\n"
     "    simulated: {}\n"
     "    baud: 19200\n"
     "    devices: [{data_id: 1, slave: 1}]\n",
     {"site.yaml:5: baud: given twice (first at line 3)"}},
    {"bad values of a line",
     "lines:\n"
     "  - name: a\n"
     "    simulated: {}\n"
     "    baud: 9601\n"
     "    parity: mark\n"
     "    stop_bits: 3\n"
     "    rs485: yes\n"
     "    timeout_ms: 0\n"
     "    interval_ms: -1\n"
     "    min_gap_ms: 1.5\n"
     "    late_guard_ms: \"300\"\n"
     "    devices: [{data_id: 1, slave: 1}]\n",
     {"site.yaml:4: baud: 9601 is not a line speed (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)",
      "site.yaml:5: parity: mark is not none, even or odd", "site.yaml:6: stop_bits: 3 is not 1 or 2",
      "site.yaml:7: rs485: yes is not true or false", "site.yaml:8: timeout_ms: 0 is not 1 to 600000",
      "site.yaml:9: interval_ms: -1 is not 0 to 86400000", "site.yaml:10: min_gap_ms: 1.5 is not a whole number",
      "site.yaml:11: late_guard_ms: \"300\" is quoted text, not a number"}},
    {"bad baud types",
     "lines:\n"
     "  - {name: a, simulated: {}, baud: fast, devices: [{data_id: 1, slave: 1}]}\n"
     "  - {name: b, simulated: {}, baud: [9600], devices: [{data_id: 2, slave: 1}]}\n"
     "  - {name: c, simulated: {}, baud: , devices: [{data_id: 3, slave: 1}]}\n",
     {"site.yaml:2: baud: fast is not a whole number", "site.yaml:3: baud: a list is not a whole number",
      "site.yaml:4: baud: no value"}},
    {"bad values of a device",
     "lines:\n"
     "  - name: a\n"
     "    simulated: {}\n"
     "    devices:\n"
     "      - {data_id: 4294967296, slave: 0, table: coils}\n"
     "      - {data_id: 2, slave: 248}\n",
     {"site.yaml:5: data_id: 4294967296 is not 0 to 4294967295", "site.yaml:5: slave: 0 is not 1 to 247",
      "site.yaml:5: table: coils is not holding or input", "site.yaml:6: slave: 248 is not 1 to 247"}},
    {"missing keys",
     "lines:\n"
     "  - baud: 9600\n"
     "  - name: b\n"
     "    simulated: {}\n"
     "    devices:\n"
     "      - {settings: good.json}\n",
     {"site.yaml:2: name: missing from a line", "site.yaml:2: port: missing from a line",
      "site.yaml:2: devices: missing from a line", "site.yaml:6: data_id: missing from a device",
      "site.yaml:6: slave: missing from a device"}},
    {"no lines, no devices",
     "lines: []\n",
     {"site.yaml:1: lines: a site needs at least one line"}},
    {"a line without devices and one with both port and simulated",
     "lines:\n"
     "  - {name: a, simulated: {}, devices: []}\n"
     "  - {name: b, port: /dev/ttyS0, simulated: {}, devices: [{data_id: 1, slave: 1}]}\n",
     {"site.yaml:2: devices: a line needs at least one device",
      "site.yaml:3: simulated: a line has either port or simulated, not both"}},
    {"two lines with one name",
     "lines:\n"
     "  - {name: a, simulated: {}, devices: [{data_id: 1, slave: 1}]}\n"
     "  - {name: a, simulated: {}, devices: [{data_id: 2, slave: 1}]}\n",
     {"site.yaml:3: name: a is also the name of the line at line 2"}},
    {"settings files that cannot be used",
     "lines:\n"
     "  - name: a\n"
     "    simulated: {}\n"
     "    devices:\n"
     "      - {data_id: 1, slave: 1, settings: absent.json}\n"
     "      - {data_id: 2, slave: 2, settings: broken.json}\n"
     "      - {data_id: 3, slave: 3, settings: list.json}\n"
     "      - {data_id: 4, slave: 4, settings: [1]}\n"
     "      - {data_id: 5, slave: 5, settings: modbus.json}\n"
     "      - {data_id: 6, slave: 6, settings: sensor}\n",
     {"site.yaml:5: settings: absent.json: cannot read: No such file or directory",
      "site.yaml:6: settings: broken.json: not valid JSON: Line 1, Column 16 Syntax error: value, object or array expected.",
      "site.yaml:7: settings: list.json: must be a JSON object",
      "site.yaml:8: settings: a list is neither a settings file nor a mapping",
      "site.yaml:9: settings: modbus is not an object", "site.yaml:10: settings: sensor: not a regular file"}},
    {"settings nested deeper than a settings file may be",
     "lines:\n"
     "  - {name: a, simulated: {}, devices: [{data_id: 1, slave: 1, settings: deep.json}]}\n",
     {"site.yaml:2: settings: deep.json: not valid JSON: nested deeper than 64 levels"}},
    {"a working directory that is not one",
     "lines:\n"
     "  - name: a\n"
     "    simulated: {}\n"
     "    devices:\n"
     "      - {data_id: 1, slave: 1, workdir: good.json}\n"
     "      - {data_id: 2, slave: 2, workdir: nowhere}\n",
     {"site.yaml:5: workdir: good.json is not a directory", "site.yaml:6: workdir: nowhere is not a directory"}},
    {"a simulated block on a line with a port, and bad simulated values",
     "lines:\n"
     "  - name: a\n"
     "    port: /dev/ttyS0\n"
     "    devices:\n"
     "      - {data_id: 1, slave: 1, simulated: {drift: true}}\n"
     "  - name: b\n"
     "    simulated: {}\n"
     "    devices:\n"
     "      - data_id: 2\n"
     "        slave: 1\n"
     "        simulated:\n"
     "          registers: {19: 1, 3: 65536, 0: x}\n"
     "          drift: 1\n"
     "          drop_every: -1\n",
     {"site.yaml:5: simulated: only a device on a simulated line has a simulated block",
      "site.yaml:12: simulated.registers: 19 is not a register (0 to 18)",
      "site.yaml:12: simulated.registers: register 3: 65536 is not 0 to 65535",
      "site.yaml:12: simulated.registers: register 0: x is not 0 to 65535",
      "site.yaml:13: simulated.drift: 1 is not true or false",
      "site.yaml:14: simulated.drop_every: -1 is not 0 to 4294967295"}},
    {"not a list or mapping where one belongs",
     "lines:\n"
     "  - just text\n"
     "  - {name: b, simulated: {}, devices: [7]}\n"
     "  - {name: c, simulated: {}, devices: {data_id: 1}}\n",
     {"site.yaml:2: lines: just text is not a line (a mapping with name, port or simulated, devices)",
      "site.yaml:3: devices: 7 is not a device (a mapping with data_id, slave, settings)",
      "site.yaml:4: devices: a mapping is not a list of devices"}},
    {"not YAML", "lines:\n  - {name: a\n", {"site.yaml:3: not YAML: end of map flow not found"}},
    // Aliases repeat what they name: a few hundred bytes that stand for a million values, or for
    // more text than the file could hold, or for a mapping inside itself.
    {"aliases expanding past the values a site may have",
     "lines:\n"
     "  - name: a\n"
     "    simulated: {}\n"
     "    devices:\n"
     "      - data_id: 1\n"
     "        slave: 1\n"
     "        settings: {a: &a [x, x, x, x, x, x, x, x, x, x], b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a], "
     "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b], d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c], "
     "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d], f: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]}\n",
     {"site.yaml:7: expands past 250000 values once its aliases are followed"}},
    {"aliases expanding past the text a site may have",
     "lines:\n"
     "  - {name: a, simulated: {}, devices: [{data_id: 1, slave: 1, settings: {t: &t "
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx, "
     "a: &a [*t, *t, *t, *t, *t, *t, *t, *t, *t, *t], b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a], "
     "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b], d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c], "
     "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d], f: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]}}]}\n",
     {"site.yaml:2: expands past 16777216 bytes of text once its aliases are followed"}},
    {"an alias inside its own anchor",
     "lines:\n"
     "  - {name: a, simulated: {}, devices: [{data_id: 1, slave: 1, settings: &s {appSetting: *s}}]}\n",
     {"site.yaml:2: nested deeper than 200 levels"}},
    {"inline settings nested deeper than a settings file may be",
     "lines:\n"
     "  - {name: a, simulated: {}, devices: [{data_id: 1, slave: 1, settings: {a: "
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
     "}}]}\n",
     {"site.yaml:2: settings: nested deeper than 64 levels"}},
    // One port for two lines would be opened twice, the second failing only once the first has
    // started; one frame log for two lines would be cut by each.
    {"two lines on one port",
     "lines:\n"
     "  - {name: p1, port: /dev/ttyQ1, devices: [{data_id: 1, slave: 1}]}\n"
     "  - {name: p2, port: /dev/ttyQ1, devices: [{data_id: 2, slave: 1}]}\n"
     "  - {name: p3, port: /dev/../dev/ttyQ1, devices: [{data_id: 3, slave: 1}]}\n"
     "  - {name: p4, port: /dev/ttyQ2, devices: [{data_id: 4, slave: 1}]}\n",
     {"site.yaml:3: port: /dev/ttyQ1 is also the port of line p1 (line 2)",
      "site.yaml:4: port: /dev/../dev/ttyQ1 is also the port of line p1 (line 2)"}},
    // A malformed address is named with its line when the site is read, not when the line opens;
    // two ways of writing one address are one port.
    {"ports over the network that cannot be",
     "lines:\n"
     "  - {name: a, port: \"tcp://\", devices: [{data_id: 1, slave: 1}]}\n"
     "  - {name: b, port: tcp://gw, devices: [{data_id: 2, slave: 1}]}\n"
     "  - {name: c, port: \"modbus-tcp://[::1\", devices: [{data_id: 3, slave: 1}]}\n"
     "  - {name: d, port: \"tcp://gw:0\", devices: [{data_id: 4, slave: 1}]}\n"
     "  - {name: e, port: \"tcp://gw:99999\", devices: [{data_id: 5, slave: 1}]}\n"
     "  - {name: f, port: \"udp://gw:502\", devices: [{data_id: 6, slave: 1}]}\n"
     "  - {name: g, port: \"tcp://:502\", devices: [{data_id: 7, slave: 1}]}\n"
     "  - {name: h, port: \"tcp://gw:12ab\", devices: [{data_id: 8, slave: 1}]}\n"
     "  - {name: i, port: \"modbus-tcp://gw:502\", devices: [{data_id: 9, slave: 1}]}\n"
     "  - {name: j, port: \"modbus-tcp://gw:0502\", devices: [{data_id: 10, slave: 1}]}\n"
     "  - {name: k, port: \"tcp://gw:4001\", devices: [{data_id: 11, slave: 1}]}\n"
     "  - {name: l, port: \"modbus-tcp://gw:4001\", devices: [{data_id: 12, slave: 1}]}\n"
     "  - {name: m, port: \"tcp://GW:4001\", devices: [{data_id: 13, slave: 1}]}\n"
     "  - {name: n, port: \"tcp://gw:4002\", devices: [{data_id: 14, slave: 1}]}\n",
     {"site.yaml:2: port: \"tcp://\": not HOST:PORT",
      "site.yaml:3: port: \"tcp://gw\": not HOST:PORT",
      "site.yaml:4: port: \"modbus-tcp://[::1\": an IPv6 address needs its closing ]",
      "site.yaml:5: port: \"tcp://gw:0\": port 0 cannot be connected to",
      "site.yaml:6: port: \"tcp://gw:99999\": the port must be a number from 0 to 65535",
      "site.yaml:7: port: \"udp://gw:502\": a port over the network is tcp://HOST:PORT or modbus-tcp://HOST:PORT",
      "site.yaml:8: port: \"tcp://:502\": the host is missing",
      "site.yaml:9: port: \"tcp://gw:12ab\": the port must be a number from 0 to 65535",
      "site.yaml:11: port: modbus-tcp://gw:502 is also the address of line i (line 10)",
      "site.yaml:13: port: modbus-tcp://gw:4001 is also the address of line k (line 12)",
      "site.yaml:14: port: tcp://GW:4001 is also the address of line k (line 12)"}},
    // Only a line over the network connects; its wait is bounded.
    {"connect timeouts",
     "lines:\n"
     "  - {name: a, port: /dev/ttyQ1, connect_timeout_ms: 500, devices: [{data_id: 1, slave: 1}]}\n"
     "  - {name: b, simulated: {}, connect_timeout_ms: 500, devices: [{data_id: 2, slave: 1}]}\n"
     "  - {name: c, port: \"tcp://gw:4001\", connect_timeout_ms: 0, devices: [{data_id: 3, slave: 1}]}\n"
     "  - {name: d, port: \"tcp://gw:4002\", connect_timeout_ms: 60001, devices: [{data_id: 4, slave: 1}]}\n"
     "  - {name: e, port: \"tcp://gw\", connect_timeout_ms: 500, devices: [{data_id: 5, slave: 1}]}\n",
     {"site.yaml:2: connect_timeout_ms: only a line over the network (tcp://, modbus-tcp://) connects",
      "site.yaml:3: connect_timeout_ms: only a line over the network (tcp://, modbus-tcp://) connects",
      "site.yaml:4: connect_timeout_ms: 0 is not 1 to 60000",
      "site.yaml:5: connect_timeout_ms: 60001 is not 1 to 60000",
      "site.yaml:6: port: \"tcp://gw\": not HOST:PORT"}},
    // A newline in a name would forge a display line of its own; bytes that are not UTF-8 are
    // shown escaped wherever configuration text is repeated.
    {"control characters and broken UTF-8 in names and paths",
     "lines:\n"
     "  - name: \"bus 1: round 9: forged\\nbus 1\"\n"
     "    simulated: {}\n"
     "    devices: [{data_id: 1, slave: 1}]\n"
     "  - {name: \"b\\tc\", simulated: {}, devices: [{data_id: 2, slave: 1}]}\n"
     "  - {name: \"\xC3\x28\", simulated: {}, devices: [{data_id: 3, slave: 1}]}\n"
     "  - {name: \"\\u0085x\", simulated: {}, devices: [{data_id: 4, slave: 1}]}\n"
     "  - {name: \"\\x7F\", port: /dev/ttyQ1, devices: [{data_id: 5, slave: 1}]}\n"
     "  - {name: \"\xE5\x8E\x82\", port: \"/dev/tty\\eQ\", devices: [{data_id: 6, slave: 1, table: \"x\xFF\"}]}\n",
     {"site.yaml:2: name: \"bus 1: round 9: forged\\x0abus 1\" holds a control character or is not UTF-8",
      "site.yaml:5: name: \"b\\x09c\" holds a control character or is not UTF-8",
      "site.yaml:6: name: \"\\xc3(\" holds a control character or is not UTF-8",
      "site.yaml:7: name: \"\\xc2\\x85x\" holds a control character or is not UTF-8",
      "site.yaml:8: name: \"\\x7f\" holds a control character or is not UTF-8",
      "site.yaml:9: port: \"/dev/tty\\x1bQ\" holds a control character or is not UTF-8",
      "site.yaml:9: table: \"x\\xff\" holds a control character or is not UTF-8"}},
    {"not a mapping", "- a\n- b\n", {"site.yaml:1: lines: missing; a site is a mapping with lines"}},
    {"empty", "", {"site.yaml:1: lines: missing; a site is a mapping with lines"}},
};

// The reader collects what it finds and throws once, so a single exception has to carry the whole
// list. The row is not split by mistake, because a complaint that hides or doubles another is
// itself what this looks for.
TEST_P(SiteErrors, AreAllNamed) {
    const BadSite& c = GetParam();
    try {
        // The text is passed directly and "site.yaml" is only the name to put in messages; the
        // folder holds no such file. The folder is passed separately, as the place where relative
        // paths start.
        site::parse_site(c.yaml, "site.yaml", dir_->path());
        // Reached only if the site was accepted. An exception of another type is not caught below,
        // and GoogleTest then reports it as a failure of this row.
        FAIL() << c.what << ": accepted";
    } catch (const site::SiteError& e) {
        // Equality also shows that the sound lines of a row draw no complaint. In the network row,
        // line n at gw:4002 is not taken for line k at gw:4001, while 0502 counts as 502 and GW as
        // gw. Among the connect timeouts, line e has a bad port and a fitting timeout, so only the
        // port is named.
        EXPECT_EQ(e.problems(), c.problems) << c.what;
    }
}

// Without the naming function the rows would be numbered, and a number changes when a row is put
// in above it. With it the first row is Table/SiteErrors.AreAllNamed/duplicate_data_id, which can
// be given to --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Table, SiteErrors, ::testing::ValuesIn(kBadSites),
                         [](const ::testing::TestParamInfo<BadSite>& info) {
                             std::string name = info.param.what;
                             // The characters of the name are changed in place. The cast matters
                             // because isalnum is undefined for negative values, which a plain
                             // char may hold for a byte outside ASCII.
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Goes through read_site, which opens the file itself, unlike the table above. These problems have
// a path but no line number, because the file is turned down before its text is looked at.
TEST(SiteFile, UnreadableOrOversizedIsRefusedBeforeParsing) {
    e2e::TempDir dir;
    // Two characters, the limit and a newline make the file 3 bytes too large. Its whole content
    // is one YAML comment, so if it were parsed the complaint would be about missing lines and not
    // about the size, and the test would notice.
    dir.write("big.yaml", "# " + std::string(qtools::kMaxFileBytes, 'x') + "\n");
    // A path and the one problem expected for it. The limit is spelled out as 4194304 in the last
    // message, so changing kMaxFileBytes means changing that text as well.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("absent.yaml"), dir.file("absent.yaml") + ": cannot read: No such file or directory"},
        {dir.path(), dir.path() + ": not a regular file"},
        {dir.file("big.yaml"), dir.file("big.yaml") + ": larger than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        try {
            site::read_site(c.first);
            // Does not leave the test, so the remaining paths are still tried after one is wrongly
            // accepted.
            ADD_FAILURE() << c.first << " accepted";
        } catch (const site::SiteError& e) {
            // A file that cannot be read gives exactly one problem, with nothing about its content
            // after it.
            EXPECT_EQ(e.problems(), std::vector<std::string>{c.second});
        }
    }
}

// Checks the text of the exception itself, where the other tests compare its list of problems.
// With a single problem the text is that problem and nothing more.
TEST(SiteFile, ProblemsNameTheFileAsGiven) {
    e2e::TempDir dir;
    dir.write("s/site.yaml", "lines:\n  - {name: a, simulated: {}, devices: [{data_id: 1, slave: 1, settings: x.json}]}\n");
    try {
        // No folder is passed here, so read_site has to take it from the path. The message shows
        // both ways of naming a file: the site by the full path it was called with, the settings
        // file as x.json, just as the site wrote it.
        site::read_site(dir.file("s/site.yaml"));
        FAIL() << "accepted";
    } catch (const site::SiteError& e) {
        // The settings file is looked for beside the site file.
        EXPECT_STREQ(e.what(), (dir.file("s/site.yaml") + ":2: settings: x.json: cannot read: No such file or directory").c_str());
    }
}

}  // namespace
