/*
 * Sends service states to a datagram socket owned by the test and compares what arrives, message
 * by message. The test binds the manager's end first, then makes a notifier from an address or
 * from NOTIFY_SOCKET, calls it and drains the socket. Local datagrams are queued by the time a
 * send returns, so no waiting is needed. The watchdog test works on environment variables alone.
 * These belong to the whole process, so the tests remove the ones they set.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/notify.h"

namespace {

// The manager's end: a datagram socket bound to a path or an abstract name.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& address) : address_(address) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address has to fit sun_path, as the short ones used here do. The structure was
        // zeroed, so a path is terminated.
        std::memcpy(a.sun_path, address.data(), address.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        // In an abstract name the leading '@' stands for a null byte and each byte within the
        // length is part of the name, so a terminator must not be counted. A path does count it:
        // 33 characters give 2 + 33 + 1 = 36 on Linux.
        if (address[0] == '@') a.sun_path[0] = '\0';
        else ++len;
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // bind is recorded and the test goes on.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) ADD_FAILURE() << "bind " << address << ": " << std::strerror(errno);
    }
    ~ManagerSocket() {
        ::close(fd_);
        // A bound path stays in the file system after the close and has to be removed; an abstract
        // name disappears with its socket.
        if (address_[0] == '/') ::unlink(address_.c_str());
    }
    // Every datagram waiting, without blocking.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            // Each call takes one datagram, so message boundaries are kept. An empty queue gives
            // -1, which ends the loop, while an empty datagram would be kept as an empty string.
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    std::string address_;
    int fd_ = -1;
};

std::string temp_socket_path() {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array. Only the
    // directory is made, because bind() fails on a path that already exists.
    char dir[] = "/tmp/quelvar-notify-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    return std::string(dir) + "/notify";
}

TEST(Notifier, SendsEachStateAsOneDatagramInOrderToAPathSocket) {
    const std::string path = temp_socket_path();
    ManagerSocket manager(path);
    service::Notifier n(path);
    ASSERT_TRUE(n.enabled());
    EXPECT_TRUE(n.ready());
    // A newline separates assignments in the notification protocol, so the one in this text must
    // arrive as a space or the rest would be read as a second assignment.
    EXPECT_TRUE(n.status("rounds 3, devices down 1 of 4\nmqtt connected"));
    EXPECT_TRUE(n.watchdog());
    EXPECT_TRUE(n.reloading());
    EXPECT_TRUE(n.stopping());
    EXPECT_EQ(manager.received(),
              (std::vector<std::string>{"READY=1", "STATUS=rounds 3, devices down 1 of 4 mqtt connected", "WATCHDOG=1",
                                        "RELOADING=1", "STOPPING=1"}));
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

TEST(Notifier, ReachesAnAbstractSocketNamedWithAnAt) {
    const std::string name = "@quelvar-notify-test-" + std::to_string(::getpid());
    ManagerSocket manager(name);
    service::Notifier n(name);
    EXPECT_TRUE(n.ready());
    EXPECT_EQ(manager.received(), std::vector<std::string>{"READY=1"});
}

TEST(Notifier, TakesTheSocketFromTheEnvironment) {
    const std::string path = temp_socket_path();
    ManagerSocket manager(path);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // The address is taken during this call: the variable is removed right after it and the
    // notifier still sends.
    service::Notifier n = service::Notifier::from_environment();
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(n.watchdog());
    EXPECT_EQ(manager.received(), std::vector<std::string>{"WATCHDOG=1"});
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

TEST(Notifier, WithoutAManagerEveryCallDoesNothing) {
    ::unsetenv("NOTIFY_SOCKET");
    const std::string tooLong = "/" + std::string(200, 'x');
    // No address, a path that is neither absolute nor abstract, and one of 201 characters, too
    // long for sun_path, each leave the notifier disabled, with sends that return false.
    for (const std::string& address : {std::string(), std::string("relative/path"), tooLong}) {
        service::Notifier n(address);
        EXPECT_FALSE(n.enabled()) << address;
        EXPECT_FALSE(n.ready()) << address;
    }
    EXPECT_FALSE(service::Notifier::from_environment().enabled());
}

TEST(Notifier, AManagerThatIsGoneIsAFailedSendNotAFault) {
    const std::string path = temp_socket_path();
    service::Notifier n(path);  // nobody bound it
    // enabled() speaks only of the address. Whether anyone listens shows first in the result of a
    // send.
    ASSERT_TRUE(n.enabled());
    EXPECT_FALSE(n.ready());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

TEST(Notifier, MovedNotifierKeepsTheSocket) {
    const std::string name = "@quelvar-notify-move-" + std::to_string(::getpid());
    ManagerSocket manager(name);
    service::Notifier a(name);
    service::Notifier b = std::move(a);
    // The move must leave the source disabled, so that the socket has a single owner.
    EXPECT_FALSE(a.enabled());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_TRUE(b.stopping());
    EXPECT_EQ(manager.received(), std::vector<std::string>{"STOPPING=1"});
}

// The interval is in microseconds and 0 means no watchdog. It applies when WATCHDOG_PID is unset
// or names this process; a malformed or negative number also gives 0.
TEST(WatchdogInterval, FromTheEnvironmentOnlyForThisProcess) {
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* usec;
        std::string pid;  // empty: unset
        long long expected;
    };
    const Case cases[] = {
        {nullptr, "", 0},
        {"20000000", "", 20000000},
        {"20000000", self, 20000000},
        {"20000000", "1", 0},          // another process's watchdog
        {"20000000", "not-a-pid", 0},
        {"", "", 0},
        {"12x", "", 0},
        {"-5", "", 0},
    };
    for (const Case& c : cases) {
        // Both variables are set or removed in each case, so nothing carries over from the case
        // before.
        if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
        else ::unsetenv("WATCHDOG_USEC");
        if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        else ::unsetenv("WATCHDOG_PID");
        EXPECT_EQ(service::watchdog_interval().count(), c.expected) << (c.usec ? c.usec : "unset") << " pid " << c.pid;
    }
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

}  // namespace
