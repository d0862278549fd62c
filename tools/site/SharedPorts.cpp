#include "site/SharedPorts.h"

#include <cctype>
#include <filesystem>
#include <string>

#include "common/utf8.h"
#include "net/PortAddress.h"

namespace site {

namespace {

namespace fs = std::filesystem;

struct PortKey {
    bool net;
    std::string compared;
    std::string shown;
};
// A port as compared with the others. An address on the network is its host (in any case)
// and port, whichever framing it is written with: one endpoint is one device server or
// gateway, and two lines on it would share its bus unknown to each other. A serial path is
// compared as a path.
PortKey port_key(const std::string& port) {
    try {
        if (const auto net = qnet::parse_port(port)) {
            std::string endpoint = net->at.text();
            for (char& c : endpoint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return {true, endpoint, net->text()};
        }
    } catch (const qnet::PortAddressError&) {
        // refused already
    }
    return {false, port, port};
}

}  // namespace

void check_shared_files(const Site& site, const std::vector<int>& portLines, Problems& problems) {
    struct Seen {
        std::string file;  // as compared
        std::string line;  // its name
        int at;
    };
    std::vector<Seen> ports, addresses, logs;
    auto same = [](const std::string& a, const std::string& b) {
        if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) return true;
        std::error_code ec;
        return fs::equivalent(a, b, ec) && !ec;  // a link to the other, when both exist
    };
    auto check = [&](std::vector<Seen>& seen, const std::string& file, const std::string& shown, const Line& line,
                     int at, const char* key, const char* what) {
        for (const auto& s : seen)
            if (same(s.file, file)) {
                problems.add(at, key,
                             qtools::printable(shown) + " is also the " + what + " of line " +
                                 qtools::printable(s.line) + " (line " + std::to_string(s.at) + ")");
                return;
            }
        seen.push_back({file, line.name, at});
    };
    for (std::size_t i = 0; i < site.lines.size(); ++i) {
        const Line& line = site.lines[i];
        if (!line.settings.port.empty()) {
            const PortKey port = port_key(line.settings.port);
            check(port.net ? addresses : ports, port.compared, port.shown, line, portLines[i], "port",
                  port.net ? "address" : "port");
        }
        if (!line.frameLog.empty())
            check(logs, line.frameLog, line.frameLog, line, portLines[i], "simulated.frame_log", "frame log");
    }
}

}  // namespace site
