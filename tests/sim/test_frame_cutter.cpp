// Cutting what a slave hears into frames, at given times: by length where the function code
// tells it, at a silence otherwise, and dropping noise up to the next silence.
#include <gtest/gtest.h>

#include "sim/FrameCutter.h"
#include "support/frames.h"

namespace {

using testing_support::hex;

// One step on the line: bytes arriving at a time, or (bytes empty) the silence timer running out.
struct Step {
    // Arrival time in microseconds. The loop passes it on for bytes only, so in a silence step it
    // just shows the reader when the timer would run out.
    std::int64_t atUs;
    const char* bytes;  // nullptr: silence
};

// One script for a fresh cutter and the complete list of frames it has to give, in order.
struct Cut {
    const char* what;
    std::vector<Step> steps;
    // Every frame cut, as "hex @gap".
    std::vector<std::string> frames;
};

// The gap is part of the text, so one comparison covers both the bytes and the timing. A gap of -1
// marks the first frame, which has nothing before it to count from.
std::string shown(const qsim::Frame& f) { return hex(f.bytes) + " @" + std::to_string(f.gapUs); }

// Has to stay above kCuts: objects of one file are built in order, and two steps there keep a
// pointer into this string.
const std::string kNoise(600, '0');

// Gaps run from the last byte heard, noise included: in the bad CRC row the noise ends at 1500 and
// the good frame comes at 9000, so its gap is 7500. A write of several registers is 7 bytes, its
// byte count and 2 of CRC: with a count of 04 that is 13 bytes, so D3 AE ends the frame and the
// next one starts in the same piece with gap 0. A count of FE would make 7 + 254 + 2 = 263 bytes,
// more than the 256 a Modbus RTU frame may have.
const Cut kCuts[] = {
    {"one request in one piece", {{1000, "01 03 00 00 00 01 84 0A"}}, {"01 03 00 00 00 01 84 0A @-1"}},
    {"a request in pieces",
     {{1000, "01 03"}, {2000, "00 00 00"}, {3000, "01 84 0A"}},
     {"01 03 00 00 00 01 84 0A @-1"}},
    {"two requests back to back, the second with no silence before it",
     {{1000, "01 03 00 00 00 01 84 0A 02 03 00 00 00 01 84 39"}},
     {"01 03 00 00 00 01 84 0A @-1", "02 03 00 00 00 01 84 39 @0"}},
    {"the gap counts from the end of the previous frame",
     {{1000, "01 03 00 00 00 01 84 0A"}, {6000, "02 03 00 00 00 01 84 39"}},
     {"01 03 00 00 00 01 84 0A @-1", "02 03 00 00 00 01 84 39 @5000"}},
    {"a write of several registers, cut by its byte count",
     {{1000, "01 10 00 08 00 02 04 00 32 01 5E"}, {1100, "D3 AE 01 03 00 00 00 01 84 0A"}},
     {"01 10 00 08 00 02 04 00 32 01 5E D3 AE @-1", "01 03 00 00 00 01 84 0A @0"}},
    {"a function of unknown length ends at the silence",
     {{1000, "01 11 C0 2C"}, {5000, nullptr}},
     {"01 11 C0 2C @-1"}},
    {"a bad CRC drops everything up to the silence, which counts from the last noise",
     {{1000, "01 03 00 00 00 01 00 00 01 03"}, {1500, "00 00 00 01 84 0A"}, {6000, nullptr},
      {9000, "01 03 00 00 00 01 84 0A"}},
     {"01 03 00 00 00 01 84 0A @7500"}},
    {"a broken tail is not a frame at the silence", {{1000, "01 11 00"}, {5000, nullptr}}, {}},
    {"a byte count past any frame is noise at once",
     {{1000, "01 10 00 00 00 7F FE"}, {2000, "01 03 00 00 00 01 84 0A"}, {6000, nullptr}, {9000, "01 03 00 00 00 01 84 0A"}},
     {"01 03 00 00 00 01 84 0A @7000"}},
    {"a run of bytes longer than any frame is noise",
     {{1000, "01 11"}, {2000, kNoise.c_str()}, {3000, kNoise.c_str()}, {7000, nullptr}, {9000, "01 03 00 00 00 01 84 0A"}},
     {"01 03 00 00 00 01 84 0A @6000"}},
};

class FrameCutting : public ::testing::TestWithParam<Cut> {};

TEST_P(FrameCutting, GivesTheFramesAndTheSilenceBeforeEach) {
    qsim::FrameCutter cutter;
    std::vector<std::string> got;
    for (const Step& s : GetParam().steps) {
        if (s.bytes == nullptr) {
            // A silence step only makes sense while the cutter holds an unfinished frame or is
            // dropping noise, so a row that asks for one at another moment stops here.
            ASSERT_TRUE(cutter.waiting());
            // Silence gives at most one frame, and none when what was held is noise or a broken
            // tail.
            if (auto f = cutter.silence()) got.push_back(shown(*f));
            continue;
        }
        const auto bytes = hex(s.bytes);
        // One piece can complete several frames or none, so the result is a list.
        for (const auto& f : cutter.bytes(bytes.data(), bytes.size(), s.atUs)) got.push_back(shown(f));
    }
    EXPECT_EQ(got, GetParam().frames);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must differ, so
// two rows may not have texts that differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Table, FrameCutting, ::testing::ValuesIn(kCuts), [](const auto& info) {
    std::string name = info.param.what;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// The request is heard at 1000 and the reply leaves at 3000. The next request at 7010 therefore
// has a gap of 7010 - 3000 = 4010, where counting from the request would give 6010.
TEST(FrameCutter, AReplySentEndsTheSilenceBeforeTheNextFrame) {
    qsim::FrameCutter cutter;
    const auto request = hex("01 03 00 00 00 01 84 0A");
    ASSERT_EQ(cutter.bytes(request.data(), request.size(), 1000).size(), 1u);
    // The request was cut by its length, so nothing is held and no silence timer is needed.
    EXPECT_FALSE(cutter.waiting());
    cutter.quiet_since(3000);  // the reply has left
    const auto next = cutter.bytes(request.data(), request.size(), 7010);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].gapUs, 4010);
}

}  // namespace
