// Shared pieces of the fuzz targets: a reader over the fuzzer's bytes, the driver with its state
// open to the harness, and the checks that turn a broken promise into a crash the fuzzer keeps.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "quelvar/quelvar.h"
#include "support/clock.h"
#include "support/driver.h"
#include "support/frames.h"
#include "support/round.h"

// A failed check aborts, so libFuzzer stores the input and the corpus replay fails on it.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz_support {

// The driver's trace lines are the same for every input; printing them would only slow the
// fuzzer down. The fuzzer's own reports go to stderr.
inline void quiet_stdout() { std::cout.setstate(std::ios::badbit); }

// Takes bytes from the front of the input; once it is used up, every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ == end_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    std::uint8_t byte() { return empty() ? 0 : *p_++; }
    std::uint16_t u16() {
        const unsigned hi = byte();
        return static_cast<std::uint16_t>((hi << 8) | byte());
    }
    std::int32_t i32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return static_cast<std::int32_t>(v);
    }
    // Up to n bytes, fewer when the input ends first.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        if (n > left()) n = left();
        std::vector<std::uint8_t> out(p_, p_ + n);
        p_ += n;
        return out;
    }
    std::vector<std::uint8_t> rest() { return bytes(left()); }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// The driver with its members open to the harness, as the tests have it.
using FuzzQuelvar = testing_support::TestQuelvar;
using testing_support::crc16;
using testing_support::Registers;

// A clock that stands still: 2024-03-05 07:04:09 local.
inline unidata::ManualClock& fixed_clock() {
    static unidata::ManualClock clock = testing_support::test_clock();
    return clock;
}

// A read reply of slave 1, function 3, carrying the words.
inline std::vector<std::uint8_t> read_reply(const std::uint16_t* words, unsigned count) {
    return testing_support::read_reply(1, std::vector<std::uint16_t>(words, words + count));
}

// One whole polling round through real reply frames, serving the nineteen registers.
inline void polling_round(quelvar& dev, const Registers& regs) {
    auto replies = testing_support::round_replies(regs);
    testing_support::run_round(dev, replies);
}

// A fresh folder of the harness's own for the files that the code under test finds and reads by
// path, removed with everything in it at exit. It is on a tmpfs when there is one: on a disk file
// system the journal, not the code under test, would bound the fuzzer's speed.
inline std::string scratch_folder(const std::string& name) {
    struct statfs fs;
    std::string dir;
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK | X_OK) == 0) {
        dir = "/dev/shm";
    } else {
        const char* tmp = std::getenv("TMPDIR");
        dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    dir += "/quelvar-fuzz-" + name + "-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) std::abort();
    static std::vector<std::string> folders;
    if (folders.empty())
        std::atexit([] {
            std::error_code ec;
            for (const auto& f : folders) std::filesystem::remove_all(f, ec);
        });
    folders.push_back(dir);
    return dir;
}

// One file that each input replaces whole, kept open, so an input costs a truncate and a write
// (no open, no directory update). Other names may be hard links to it.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& path)
        : path_(path), fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        if (fd_ < 0) std::abort();
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { close(fd_); }

    const std::string& path() const { return path_; }

    void set(const std::uint8_t* data, std::size_t size) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }

private:
    std::string path_;
    int fd_;
};

}  // namespace fuzz_support
