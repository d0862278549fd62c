/*
 * Checks how log text is given journal priorities and when that happens. A level and a text become
 * prefixed lines, a level word from the command line becomes a level, and a descriptor is matched
 * against the device and inode in JOURNAL_STREAM. The sink test joins these: it points the
 * variable at a temporary file, writes through the sink and reads the file back. That variable is
 * shared by the whole process, so the test removes it before making the sink that must write plain
 * text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "service/journal.h"

namespace {

using service::Level;

std::string contents(std::FILE* f) {
    // rewind() also writes out what is still buffered, so no separate flush is needed. The
    // position is left at the end of the file.
    std::rewind(f);
    std::string out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
}

// Each line of the text gets its own prefix and the text ends with a newline; an empty text still
// makes one line, "<6>" alone.
TEST(JournalText, PrefixesEveryLineForTheJournalAndNothingElsewhere) {
    struct Case {
        Level level;
        std::string text;
        bool journal;
        std::string expected;
    };
    const Case cases[] = {
        {Level::Error, "no reply from slave 1", true, "<3>no reply from slave 1\n"},
        {Level::Warning, "w", true, "<4>w\n"},
        {Level::Notice, "n", true, "<5>n\n"},
        {Level::Info, "round 3: 温度 25.3", true, "<6>round 3: 温度 25.3\n"},
        {Level::Debug, "d", true, "<7>d\n"},
        {Level::Info, "a\nb", true, "<6>a\n<6>b\n"},  // a second line would lose its priority
        {Level::Info, "a\nb", false, "a\nb\n"},
        {Level::Error, "plain", false, "plain\n"},
        {Level::Info, "", true, "<6>\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service::journal_text(c.level, c.text, c.journal), c.expected) << c.text;
}

TEST(LogLevel, TheCommandLineWordsOnly) {
    EXPECT_EQ(service::parse_level("error"), Level::Error);
    EXPECT_EQ(service::parse_level("warning"), Level::Warning);
    EXPECT_EQ(service::parse_level("info"), Level::Info);
    EXPECT_EQ(service::parse_level("debug"), Level::Debug);
    // Matching is exact in case and spelling. "notice" is refused although Level::Notice exists,
    // which is why the round trip below leaves that level out.
    for (const char* bad : {"", "notice", "INFO", "warn", "6"}) EXPECT_FALSE(service::parse_level(bad)) << bad;
    for (Level l : {Level::Error, Level::Warning, Level::Info, Level::Debug})
        EXPECT_EQ(service::parse_level(service::level_name(l)), l);
}

TEST(JournalStream, MatchesTheDeviceAndInodeOfTheDescriptorOnly) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // JOURNAL_STREAM has the form device:inode in decimal, so the file's own numbers make a value
    // that must match.
    struct stat st {};
    ASSERT_EQ(::fstat(fileno(f), &st), 0);
    const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
    EXPECT_TRUE(service::is_journal_stream(fileno(f), (dev + ":" + ino).c_str()));
    // Either number off by one, a missing half, trailing characters or text that is no number must
    // each fail to match.
    for (const std::string& other : {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
                                     std::string(""), dev, dev + ":", ":" + ino, dev + ":" + ino + "x", std::string("a:b")})
        EXPECT_FALSE(service::is_journal_stream(fileno(f), other.c_str())) << other;
    // A null value stands for an unset variable, and descriptor -1 cannot be examined; both count
    // as not the journal.
    EXPECT_FALSE(service::is_journal_stream(fileno(f), nullptr));
    EXPECT_FALSE(service::is_journal_stream(-1, (dev + ":" + ino).c_str()));
    std::fclose(f);
}

TEST(LogSink, WritesLevelsUpToItsThresholdWithPrefixesWhenTheStreamIsTheJournal) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    struct stat st {};
    ASSERT_EQ(::fstat(fileno(f), &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    {
        // The threshold keeps its own level and the more severe ones: with Warning, "e" and "w"
        // are written, "i" and "d" dropped.
        service::LogSink sink(f, Level::Warning);
        EXPECT_TRUE(sink.journal());
        sink.write(Level::Error, "e");
        sink.write(Level::Warning, "w");
        sink.write(Level::Info, "i");
        sink.write(Level::Debug, "d");
    }
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(contents(f), "<3>e\n<4>w\n");
    std::fclose(f);

    // With the variable gone the same kind of file is plain output: no prefixes, and the Debug
    // threshold lets both lines through.
    std::FILE* g = std::tmpfile();
    service::LogSink plain(g, Level::Debug);
    EXPECT_FALSE(plain.journal());
    plain.write(Level::Debug, "d");
    plain.write(Level::Info, "i");
    EXPECT_EQ(contents(g), "d\ni\n");
    std::fclose(g);
}

}  // namespace
