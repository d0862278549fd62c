// Reading a site file (YAML). The whole site is checked before anything is returned, and every
// problem is named by file, line and key, "site.yaml:7: baud: 9601 is not a line speed ...";
// a port over the network is checked by the one parser of such addresses.
// Owns the reading and the checks; calls Fields, the YAML bounds, the settings reader and
// the port address parser.
//
//   lines:
//     - name: bus1
//       port: /dev/ttyUSB0        # or  simulated: {}  for the built-in sensor
//       baud: 9600                # 1200 ... 115200
//       parity: none              # none, even, odd
//       stop_bits: 1              # 1 or 2
//       rs485: false
//       timeout_ms: 300           # default: the longest reply of the read plan plus 100 ms
//       interval_ms: 1000
//       min_gap_ms: 0
//       late_guard_ms: 300        # default: timeout_ms
//       connect_timeout_ms: 3000  # a port over the network (tcp://HOST:PORT, modbus-tcp://HOST:PORT): 1 ... 60000
//       devices:
//         - {data_id: 11, slave: 1, settings: {appSetting: {b_mode: 5}}}
//         - {data_id: 12, slave: 2, settings: mode1.json, workdir: sensor12, table: input}
//   mqtt: {...}                   # kept as written for the publisher
//
// Relative paths (settings files, workdir, a simulated line's frame_log) are taken from the site
// file's directory; workdir defaults to that directory. On a simulated line each device may have
// a block for its sensor: simulated: {registers: {0: 253}, drift: true, drop_every: 1,
// corrupt_every: 0, exception_every: 0, delay_ms: 0} (drop_every 1: a dead sensor).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "common/bounded_file.h"
#include "site/Site.h"

namespace site {

// Every problem of one site, in file order; what() holds them one a line.
class SiteError : public std::runtime_error {
public:
    explicit SiteError(std::vector<std::string> problems);
    const std::vector<std::string>& problems() const { return problems_; }

private:
    std::vector<std::string> problems_;
};

// Reads and checks the file (at most qtools::kMaxFileBytes), and the settings files it names. Throws
// SiteError.
Site read_site(const std::string& path);

// The same for a text in memory: name stands for the file in messages, and relative paths are
// taken from baseDir.
Site parse_site(const std::string& text, const std::string& name, const std::string& baseDir);

}  // namespace site
