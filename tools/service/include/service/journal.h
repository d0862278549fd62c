// Lines for the journal: when standard output or error is the journal's stream (JOURNAL_STREAM
// names its device and inode), each line starts with its priority, "<3>" to "<7>", which journald
// takes off and keeps as the entry's priority; on a terminal or in a file, plain text.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace service {

// syslog's priorities, the ones devhost uses.
enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// "error", "warning", "info" or "debug" (the --log-level words); nothing for another word.
std::optional<Level> parse_level(const std::string& word);
const char* level_name(Level level);

// Whether fd is the stream that journalStream ("DEVICE:INODE", the value of JOURNAL_STREAM)
// names; false for a null or malformed value.
bool is_journal_stream(int fd, const char* journalStream);

// text as written: every line of it with the priority prefix for the journal, plain otherwise;
// ends with a line break.
std::string journal_text(Level level, const std::string& text, bool journal);

// Lines of a level at or above a threshold, to one stream, whole lines at a time from any thread.
class LogSink {
public:
    // journal: from is_journal_stream for the stream's descriptor, unless told.
    LogSink(std::FILE* stream, Level threshold);
    LogSink(std::FILE* stream, Level threshold, bool journal);

    bool shows(Level level) const { return static_cast<int>(level) <= static_cast<int>(threshold_); }
    void write(Level level, const std::string& text);
    bool journal() const { return journal_; }

private:
    std::FILE* stream_;
    Level threshold_;
    bool journal_;
    std::mutex mutex_;
};

}  // namespace service
