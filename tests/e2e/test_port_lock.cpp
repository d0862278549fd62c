// One master per line: the port is taken exclusively, and a second opener, in this process or
// another devhost, is refused with "port in use" before anything starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/pty.h"
#include "devhost/engine/Line.h"
#include "support.h"

using namespace e2e;

namespace {

struct PtyPair {
    qtools::Pty pty = qtools::open_pty();
    ~PtyPair() { ::close(pty.master); }
};

site::LineSettings line_on(const std::string& port) {
    site::LineSettings line;
    line.port = port;
    return line;
}

void no_warning(const std::string& w) { ADD_FAILURE() << "unexpected warning: " << w; }

}  // namespace

TEST(PortLock, ASecondOpenerIsRefusedUntilTheFirstCloses) {
    PtyPair p;
    const int first = devhost::open_serial(line_on(p.pty.slavePath), no_warning);
    EXPECT_THROW(devhost::open_serial(line_on(p.pty.slavePath), no_warning), devhost::PortInUse);

    TempDir dir;
    const Result r = e2e::devhost(dir, {"--port", p.pty.slavePath, "--rounds", "1"});
    EXPECT_EQ(r.exitCode, 2);
    // The holder is this test's process: its pid, then its name.
    EXPECT_TRUE(contains(r.err, "port in use by " + std::to_string(::getpid()) + " (")) << r.err;
    EXPECT_TRUE(contains(r.err, "): " + p.pty.slavePath)) << r.err;
    EXPECT_TRUE(r.of("request").empty());

    ::close(first);
    const int again = devhost::open_serial(line_on(p.pty.slavePath), no_warning);
    EXPECT_GE(again, 0);
    ::close(again);
}

TEST(PortLock, RS485OnAPseudoTerminalIsWarnedAboutOnceAndIgnored) {
    PtyPair p;
    site::LineSettings line = line_on(p.pty.slavePath);
    line.rs485 = true;
    line.stopBits = 2;
    std::vector<std::string> warnings;
    const int fd = devhost::open_serial(line, [&](const std::string& w) { warnings.push_back(w); });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("rs485 ignored: " + p.pty.slavePath + " is not an RS-485 serial port", 0), 0u)
        << warnings[0];
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    ::close(fd);
}
