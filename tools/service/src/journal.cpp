/*
 * Writes log text to a stream, with a priority before each line when the stream leads to the
 * journal. LogSink settles that once, when it is made; write() then filters by level, has
 * journal_text build the whole output and puts it out under a lock.
 */
#include "service/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace service {

namespace {

struct Row {
    Level level;
    const char* name;
};
constexpr Row kLevels[] = {
    {Level::Error, "error"},
    {Level::Warning, "warning"},
    {Level::Notice, "notice"},
    {Level::Info, "info"},
    {Level::Debug, "debug"},
};

}  // namespace

std::optional<Level> parse_level(const std::string& word) {
    // "notice" is in the table for level_name but is not accepted as a word here.
    for (const Row& r : kLevels)
        if (word == r.name && r.level != Level::Notice) return r.level;
    return std::nullopt;
}

const char* level_name(Level level) {
    for (const Row& r : kLevels)
        if (r.level == level) return r.name;
    return "info";
}

bool is_journal_stream(int fd, const char* journalStream) {
    if (journalStream == nullptr) return false;
    char* end = nullptr;
    const unsigned long long dev = std::strtoull(journalStream, &end, 10);
    // Refuses a value with no digits or without the colon. "8:1234" gives device 8 and inode 1234,
    // while "8:1234x" fails at the end check below.
    if (end == journalStream || *end != ':') return false;
    const char* inodeText = end + 1;
    const unsigned long long ino = std::strtoull(inodeText, &end, 10);
    if (end == inodeText || *end != '\0') return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string journal_text(Level level, const std::string& text, bool journal) {
    const std::string prefix = journal ? "<" + std::to_string(static_cast<int>(level)) + ">" : std::string();
    std::string out;
    std::size_t pos = 0;
    // The body runs once even for empty text, which gives one empty line. A final line break adds
    // none: "a\nb\n" gives two lines, as "a\nb" does.
    do {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        out += prefix;
        out.append(text, pos, end - pos);
        out += '\n';
        pos = end + 1;
    } while (pos < text.size());
    return out;
}

LogSink::LogSink(std::FILE* stream, Level threshold)
    : LogSink(stream, threshold, is_journal_stream(fileno(stream), std::getenv("JOURNAL_STREAM"))) {}

LogSink::LogSink(std::FILE* stream, Level threshold, bool journal)
    : stream_(stream), threshold_(threshold), journal_(journal) {}

void LogSink::write(Level level, const std::string& text) {
    if (!shows(level)) return;
    const std::string out = journal_text(level, text, journal_);
    // One lock spans the write and the flush, so a text of several lines stays together among this
    // sink's threads.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(out.data(), 1, out.size(), stream_);
    std::fflush(stream_);
}

}  // namespace service
