/*
 * Turns the outcomes of connection attempts into a back-off, counters and notices. dial makes a
 * waiting attempt and passes its result to connected or failed, which a caller with an attempt of
 * its own calls directly; lost follows when an established connection ends. All three report
 * through tell, which compares against told_.
 */
#include "net/Dialer.h"

namespace qnet {

namespace {

std::string seconds(std::chrono::milliseconds ms) {
    std::string text = std::to_string(ms.count() / 1000);
    if (ms.count() % 1000 != 0) {
        // Adding 1000 keeps the leading zeros: 2050 ms leaves 50, 1050 is cut to "050", then "05",
        // giving "2.05 s".
        std::string frac = std::to_string(1000 + ms.count() % 1000).substr(1);
        while (frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    return text + " s";
}

}  // namespace

Dialer::Dialer(const NetPort& port, const ConnectOptions& options, Notice notice)
    : port_(port), options_(options), notice_(std::move(notice)) {}

void Dialer::tell(const std::string& key, const std::string& text) {
    // The keys leave out the retry delay, so a repeated reason stays quiet even when the pause has
    // changed.
    if (told_ == key) return;
    told_ = key;
    if (notice_) notice_(port_.text() + ": " + text);
}

int Dialer::dial(int cancelFd, const std::function<void(int)>& ready) {
    std::string why;
    const int fd = connect_to(port_.at, options_, cancelFd, why);
    if (fd >= 0) connected(fd, ready);
    else if (why != "cancelled") failed(why);
    return fd;
}

void Dialer::connected(int fd, const std::function<void(int)>& ready) {
    ++connects_;
    // Comes before ready, since ready may report a loss through lost(), whose back-off this call
    // would otherwise reset.
    redial_.connected();
    // Named while the descriptor is surely open: ready may find it unusable and close it.
    const std::string peer = peer_of(fd);
    const unsigned long lostBefore = lost_;
    if (ready) ready(fd);
    // A connection that ready could not use was told lost: it is not told connected after that.
    if (lost_ != lostBefore) return;
    tell("connected", "connected to " + peer);
}

void Dialer::failed(const std::string& why) {
    redial_.failed(Clock::now());
    tell("cannot:" + why, "cannot connect: " + why + "; trying again in " + seconds(redial_.pause()) +
                              ", then less often, up to every " + seconds(Redial::kCap));
}

void Dialer::lost(const std::string& why) {
    ++lost_;
    redial_.failed(Clock::now());
    tell("lost:" + why, "connection lost: " + why + "; connecting again in " + seconds(redial_.pause()) +
                            ", then less often, up to every " + seconds(Redial::kCap));
}

}  // namespace qnet
