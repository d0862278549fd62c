// Every byte to a non-blocking descriptor: a reader that is slow gets all of them in order, one
// that reads nothing stalls the write after the wait given, and one that is gone fails it
// without a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/write_all.h"

namespace {

struct Pair {
    int fd[2] = {-1, -1};
    explicit Pair(bool socket) {
        if (socket) {
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
            const int small = 4096;
            ::setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        } else {
            EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0);
            std::swap(fd[0], fd[1]);  // fd[0] the writing end, as for the socket
        }
        ::fcntl(fd[0], F_SETFL, ::fcntl(fd[0], F_GETFL) | O_NONBLOCK);
    }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

TEST(WriteAll, ASlowReaderGetsEveryByteInOrderOnASocketAndAPipe) {
    struct Case {
        const char* name;
        bool socket;
        qtools::Descriptor kind;
    };
    const Case cases[] = {
        {"socket", true, qtools::Descriptor::Any},
        {"pipe", false, qtools::Descriptor::Any},
        {"pipe said to be no socket", false, qtools::Descriptor::NotSocket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(c.socket);
        const auto sent = counting(1 << 20);  // far more than either buffer holds
        std::vector<std::uint8_t> got;
        std::thread reader([&] {
            std::uint8_t buf[3000];
            for (ssize_t n; got.size() < sent.size() && (n = ::read(p.fd[1], buf, sizeof buf)) > 0;)
                got.insert(got.end(), buf, buf + n);
        });
        const qtools::WriteResult w = qtools::write_all(p.fd[0], sent.data(), sent.size(), -1, c.kind);
        reader.join();
        EXPECT_EQ(w.end, qtools::Written::All);
        EXPECT_EQ(w.done, sent.size());
        EXPECT_TRUE(got == sent);
    }
}

TEST(WriteAll, AReaderThatTakesNothingStallsTheWrite) {
    Pair p(true);
    const auto sent = counting(1 << 20);
    const qtools::WriteResult w = qtools::write_all(p.fd[0], sent.data(), sent.size(), 20);
    EXPECT_EQ(w.end, qtools::Written::Stalled);
    EXPECT_GT(w.done, 0u);
    EXPECT_LT(w.done, sent.size());
}

TEST(WriteAll, APeerThatIsGoneFailsTheWriteWithoutASignal) {
    Pair p(true);
    ::close(p.fd[1]);
    p.fd[1] = -1;
    const auto sent = counting(16);
    const qtools::WriteResult w = qtools::write_all(p.fd[0], sent.data(), sent.size(), -1);
    EXPECT_EQ(w.end, qtools::Written::Failed);
    EXPECT_EQ(w.error, EPIPE);
}

}  // namespace
