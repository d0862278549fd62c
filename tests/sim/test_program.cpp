// quelvar-sim as a program serving several slaves on its pseudo-terminal, with a libmodbus
// master on the other end and the frame log it leaves.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include "support.h"

extern char** environ;

namespace {

// How a run ended: the exit code, 128 plus the signal number if a signal killed it, or -1 if it
// could not be started.
struct Exit {
    int code = -1;
    std::string err;
};

// Runs quelvar-sim to its end with standard error kept in a file of dir.
Exit run_sim(const e2e::TempDir& dir, std::vector<std::string> args) {
    // By convention the first argument is the program itself. It goes in before the pointers are
    // taken, because an insertion afterwards could move the strings they point to.
    args.insert(args.begin(), QUELVAR_SIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string errFile = dir.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the file as its own standard error. O_TRUNC lets several runs share one
    // folder, each leaving only its own messages to be read.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, QUELVAR_SIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Exit e;
    // Without a child there is nothing to wait for, and waitpid with a pid of -1 would wait for
    // any other child of the test.
    if (rc != 0) return e;
    int status = 0;
    // Waits without a limit, so run_sim suits only arguments that make the program end by itself.
    waitpid(pid, &status, 0);
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    e.err = e2e::read_file(errFile);
    return e;
}

TEST(QuelvarSimSlaves, ServesEachSlaveAndLogsEveryFrame) {
    e2e::TempDir dir;
    e2e::Background sim(QUELVAR_SIM_PATH,
                        {"--pty", "--slave", "1", "--slave", "2", "--reg", "2:0=222", "--reg", "1=654", "--frame-log",
                         dir.file("frames.log")},
                        "ready ");
    // The ready line is "ready " and the path of the terminal, so the path starts at character 6.
    modbus_t* m = modbus_new_rtu(sim.readyLine().substr(6).c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(modbus_connect(m), 0);
    modbus_set_response_timeout(m, 0, 300000);
    // "1=654" has no prefix and reaches both slaves, while "2:0=222" changes register 0 of slave 2
    // alone, so slave 1 keeps 253 there. Slave 2 is asked again after the unanswered request to
    // slave 3, to show that a timeout does not disturb the next exchange.
    const struct {
        int slave;
        int words;  // -1: no reply
        std::uint16_t reg0, reg1;
    } cases[] = {{1, 2, 253, 654}, {2, 2, 222, 654}, {3, -1, 0, 0}, {2, 2, 222, 654}};
    for (const auto& c : cases) {
        std::uint16_t regs[2] = {};
        modbus_set_slave(m, c.slave);
        EXPECT_EQ(modbus_read_registers(m, 0, 2, regs), c.words) << "slave " << c.slave;
        if (c.words > 0) {
            EXPECT_EQ(regs[0], c.reg0);
            EXPECT_EQ(regs[1], c.reg1);
        }
    }
    modbus_close(m);
    modbus_free(m);
    // The program is ended and waited for before its log is read, so the log is complete by then.
    // Status 0 means that SIGTERM is an orderly way to stop it.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);

    const std::string log = e2e::read_file(dir.file("frames.log"));
    EXPECT_EQ(e2e::count(log, "\n"), 4u) << log;
    // rfind with position 0 matches only at the start, so this has to be the first line. The four
    // requests give four lines, three of them answered and one for the absent slave 3.
    EXPECT_EQ(log.rfind("slave=1 function=3 gap_us=-1 answered=1\n", 0), 0u) << log;
    EXPECT_TRUE(e2e::contains(log, "slave=3 function=3 gap_us=")) << log;
    EXPECT_EQ(e2e::count(log, "answered=1"), 3u) << log;
    EXPECT_EQ(e2e::count(log, "slave=3 function=3"), 1u) << log;
}

// Each message has to name the option or value at fault, not just give the exit code. The last
// case passes a folder as the frame log, which cannot be opened for writing.
TEST(QuelvarSimSlaves, BadSlaveOptionsExitWith2) {
    e2e::TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--pty", "--slave", "1", "--slave", "2", "--reg", "3:0=1"}, "\"3:0=1\" is for slave 3, which is not simulated"},
        {{"--pty", "--slave", "4", "--slave", "4"}, "slave 4 is given twice"},
        {{"--pty", "--drop-every", "1:x"}, "\"1:x\" is not [SLAVE:]NUMBER"},
        {{"--pty", "--stop-bits", "3"}, "--stop-bits"},
        {{"--pty", "--frame-log", dir.path()}, "cannot write " + dir.path()},
    };
    for (const auto& c : cases) {
        const Exit e = run_sim(dir, c.args);
        EXPECT_EQ(e.code, 2) << c.message;
        EXPECT_TRUE(e2e::contains(e.err, c.message)) << e.err;
    }
}

}  // namespace

namespace {

// Three rounds have to give three records, each from slave 2: register 0 holds the 240 set for
// that slave alone, and register 2 holds the address, so an answer from slave 1 or 3 would show.
TEST(QuelvarSimSlaves, DevhostPollsOneSlaveOfSeveral) {
    e2e::Background sim(QUELVAR_SIM_PATH, {"--pty", "--slave", "1", "--slave", "2", "--slave", "3", "--reg", "2:0=240"},
                        "ready ");
    e2e::TempDir dir;
    const e2e::Result r = e2e::devhost(dir, {"--port", sim.readyLine().substr(6), "--slave", "2", "--rounds", "3",
                                             "--interval-ms", "0", "--timeout-ms", "1000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto published = r.of("SendSP");
    // Asserts the number first, since with no records the loop below would check nothing and pass.
    ASSERT_EQ(published.size(), 3u);
    for (const auto& p : published) {
        const auto record = e2e::unhex(p["data"].asString());
        EXPECT_EQ(e2e::record_register(record, 0), 240);
        EXPECT_EQ(e2e::record_register(record, 2), 2);  // its address
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

}  // namespace
