/*
 * Words the advice for silent lines, CRC errors, refused or busy ports and a missing signal file,
 * and looks up what the sentence needs: the user's name, the process on the port, the mode in the
 * settings. The two line faults share the helpers that describe the line and suggest a scan.
 * in_use_advice() relies on port_holder(), which reads the lock table first and walks the
 * processes' open files only when that names nobody. Nothing is kept between calls, so each answer
 * describes the system at that moment.
 */
#include "commission/advice.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "unidata/settings.h"
#include "unidata/signal_files.h"

namespace commission {

namespace {

// "slave 3 at 9600 baud 8N1", the line's framing as a serial port's settings say it.
std::string line_words(const LineAt& at) {
    const site::LineSettings& l = at.line;
    // Any parity other than 'E' or 'O' is shown as 'N'.
    const char parity = l.parity == 'E' || l.parity == 'O' ? l.parity : 'N';
    return "slave " + std::to_string(at.slave) + " at " + std::to_string(l.baud) + " baud 8" + std::string(1, parity) +
           std::to_string(l.stopBits);
}

std::string scan_command(const LineAt& at) {
    return at.line.port.empty() ? "`devhost scan`" : "`devhost scan --port " + at.line.port + "`";
}

// A process that has ended, or whose file cannot be read, gives an empty name; in_use_advice()
// then leaves out the parentheses.
std::string comm_of(const std::string& proc, pid_t pid) {
    std::ifstream in(proc + "/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Inode numbers are unique only within one file system, so the device must match as well.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string no_reply_advice(const LineAt& at) {
    return "no reply from " + line_words(at) + ": check the A/B wiring, the speed and the address; " + scan_command(at) +
           " finds the sensor";
}

std::string crc_advice(const LineAt& at) {
    return "CRC errors from " + line_words(at) + ": check the speed and the parity against the sensor's, and the " +
           "termination (120 ohm at both ends of a long bus); " + scan_command(at) + " finds the sensor's speed";
}

std::string permission_advice(const std::string& port) {
    // Without a passwd entry the literal $USER stays in the command, for the reader's shell to
    // fill in.
    std::string user = "$USER";
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) user = pw->pw_name;
    return port + ": permission denied: serial ports belong to the dialout group; join it with `sudo usermod -aG dialout " +
           user + "` and log in again";
}

std::string in_use_advice(const std::string& port) {
    const std::optional<Holder> h = port_holder(port);
    // This also covers a holder that could not be seen, such as another user's process whose
    // descriptors may not be listed.
    if (!h) return "port in use: " + port;
    return "port in use by " + std::to_string(h->pid) + (h->name.empty() ? std::string() : " (" + h->name + ")") + ": " + port;
}

std::string no_signal_file_advice(const std::string& searched) {
    return "mode 1 found no signal file (searched " + searched + "): no signal is checked";
}

std::string signal_file_warning(const Json::Value& settings, unsigned dataId) {
    int mode = 1;
    // The reading functions want a stream for their trace lines; this one is dropped, so asking
    // leaves no output.
    std::ostringstream trace;
    try {
        unidata::read_mode(settings, dataId, mode, trace);
    } catch (const std::exception&) {
        return {};  // InitSetting says what is wrong with it
    }
    if (mode != 1 || !unidata::find_signal_file(dataId, "quelvar", trace).empty()) return {};
    std::string list;
    for (const std::string& c : unidata::signal_file_candidates(dataId, "quelvar")) list += (list.empty() ? "" : ", ") + c;
    return no_signal_file_advice(list);
}

std::optional<Holder> port_holder(const std::string& port, const std::string& proc) {
    struct stat target {};
    if (::stat(port.c_str(), &target) != 0) return std::nullopt;
    const pid_t self = ::getpid();
    // A lock names the file by the device of its file system (hex major:minor) and its inode.
    std::ifstream locks(proc + "/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        // A line such as "1: POSIX ADVISORY WRITE 1234 08:02:5678 0 EOF" gives pid 1234, device
        // 8:2 and inode 5678; the range at its end is not read.
        std::string number, kind, mode, access, pid, where;
        if (!(in >> number >> kind)) continue;
        if (kind == "->") in >> kind;  // a waiter, shown under the holder
        if (!(in >> mode >> access >> pid >> where)) continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
        if (ino != target.st_ino || makedev(maj, min) != target.st_dev) continue;
        const pid_t p = static_cast<pid_t>(std::atol(pid.c_str()));
        // Some locks are listed without a usable pid, for example -1 for a lock tied to an open
        // file description. They are passed over, and the walk below may still find the process.
        if (p > 0 && p != self) return Holder{p, comm_of(proc, p)};
    }
    // No lock: a process with the port open, as fuser finds it.
    DIR* dir = ::opendir(proc.c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<Holder> found;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long p = std::strtol(e->d_name, &end, 10);
        // Only names that are numbers throughout are processes; this drops entries such as "self"
        // and "locks", and our own process.
        if (end == e->d_name || *end != '\0' || p <= 0 || p == self) continue;
        const std::string fds = proc + "/" + e->d_name + "/fd";
        DIR* fd = ::opendir(fds.c_str());
        if (fd == nullptr) continue;
        while (dirent* f = ::readdir(fd)) {
            struct stat st {};
            // stat() follows the descriptor's link to the open file itself, so the port is
            // recognised whatever path it was opened by.
            if (f->d_name[0] == '.' || ::stat((fds + "/" + f->d_name).c_str(), &st) != 0) continue;
            if (same_file(st, target)) {
                found = Holder{static_cast<pid_t>(p), comm_of(proc, static_cast<pid_t>(p))};
                break;
            }
        }
        ::closedir(fd);
        // Leaves the loop instead of returning, so that the directory is still closed.
        if (found) break;
    }
    ::closedir(dir);
    return found;
}

}  // namespace commission
