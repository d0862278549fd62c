// The back-off of a line's reconnection, on a clock of the test's own.
#include <gtest/gtest.h>

#include "net/Redial.h"

using namespace std::chrono;
using qnet::Redial;

TEST(Redial, PausesDoubleUpToTheCapAndStartOverOnceConnected) {
    Redial r;
    Redial::Clock::time_point now{};
    EXPECT_LE(r.next(), now);  // the first attempt is at once
    const long long pauses[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 16000, 16000};
    for (const long long ms : pauses) {
        now += seconds(3);
        EXPECT_EQ(r.failed(now), now + milliseconds(ms));
        EXPECT_EQ(r.pause(), milliseconds(ms));
    }
    r.connected();
    now += seconds(100);
    EXPECT_EQ(r.failed(now), now + milliseconds(250));
}
