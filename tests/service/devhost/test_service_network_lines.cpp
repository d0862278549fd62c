// devhost as the service runs it with lines over the network whose gateways never answer the
// handshake: the service manager hears it is ready, at start and after a reread that adds such a
// line, while the lines' first attempts are still under way, as the kernel lists them.
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "service_run.h"
#include "support/full_listener.h"
#include "support/handshakes.h"

namespace {

using e2e::contains;
using e2e::TempDir;
using service_test::NotifySocket;
using service_test::ServiceRun;

// A line to a gateway at port with 30 s to answer the handshake.
std::string gateway_line(const std::string& name, const std::string& port, unsigned dataId) {
    return "  - name: " + name + "\n    port: tcp://127.0.0.1:" + port +
           "\n    connect_timeout_ms: 30000\n    devices:\n      - {data_id: " + std::to_string(dataId) + ", slave: 1}\n";
}

const char* const kSimulated = R"(lines:
  - name: room
    simulated: {}
    interval_ms: 100
    devices:
      - {data_id: 11, slave: 1}
)";

}  // namespace

// READY comes before either first attempt has ended (their handshakes listed, none told as failed);
// the reread that adds a third line is done (READY again) before its attempt has ended too. Opening
// the lines one after the other, each waiting for its connection, devhost would be ready after 60
// s, and the reread done 30 s on, past the 20 s each wait here allows. Room made in the gateways'
// queues, every line connects, and a stop ends the run with exit 0.
TEST(ServiceNetworkLines, ReadyAtStartAndAfterARereadWhileTheGatewaysHandshakesAreUnderWay) {
    TempDir dir;
    testing_support::FullListener a, b, c;
    dir.write("site.yaml", kSimulated + gateway_line("gwa", a.port(), 21) + gateway_line("gwb", b.port(), 22));
    NotifySocket manager(dir.file("notify"));
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "none"}, {"NOTIFY_SOCKET=" + manager.path()});
    ASSERT_FALSE(manager.wait_for("READY=1").empty()) << run.out();
    EXPECT_TRUE(handshakes::under_way(a.port()));
    EXPECT_TRUE(handshakes::under_way(b.port()));
    ASSERT_TRUE(run.wait_for_output("room 11: round 2:")) << run.out();

    dir.write("site.yaml", kSimulated + gateway_line("gwa", a.port(), 21) + gateway_line("gwb", b.port(), 22) +
                               gateway_line("gwc", c.port(), 23));
    run.signal(SIGHUP);
    ASSERT_FALSE(manager.wait_for("RELOADING=1").empty()) << run.out();
    ASSERT_FALSE(manager.wait_for("READY=1").empty()) << run.out();
    EXPECT_TRUE(handshakes::under_way(c.port()));
    EXPECT_EQ(handshakes::count(a.port()), 1u);
    EXPECT_FALSE(contains(run.out(), "cannot connect")) << run.out();

    const int fillers[] = {a.accept(), b.accept(), c.accept()};
    for (const std::string& line : {"gwa: tcp://127.0.0.1:" + a.port(), "gwb: tcp://127.0.0.1:" + b.port(), "gwc: tcp://127.0.0.1:" + c.port()})
        EXPECT_TRUE(run.wait_for_output("line " + line + ": connected to 127.0.0.1:")) << line << "\n" << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.out();
    for (const int fd : fillers) ::close(fd);
}
