/*
 * Reads a regular file whole into a string and throws once its contents exceed a limit.
 */
#include "common/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qtools {

std::string read_bounded(const std::string& path, std::size_t maxBytes) {
    // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before the type check
    // below can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error(std::string("cannot read: ") + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("not a regular file");
    }
    // Read one byte past the limit: the size seen by fstat may change while the file is read.
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept first, since close may change errno.
            const int e = errno;
            ::close(fd);
            throw std::runtime_error(std::string("cannot read: ") + std::strerror(e));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each chunk, so a file of exactly maxBytes passes and text overshoots by at
        // most one buffer.
        if (text.size() > maxBytes) {
            ::close(fd);
            throw std::runtime_error("larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    ::close(fd);
    return text;
}

}  // namespace qtools
