#include "common/in_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qtools {

InDirectory::InDirectory(const std::string& dir, const char* who)
    : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), who_(who) {
    if (saved_ < 0 || chdir(dir.c_str()) != 0) error_ = std::strerror(errno);
}

std::string InDirectory::leave() {
    if (!error_.empty() || left_) return {};
    left_ = true;
    return fchdir(saved_) == 0 ? std::string() : std::strerror(errno);
}

InDirectory::~InDirectory() {
    if (saved_ < 0) return;
    // On the way out of a failure: the failure is the one reported.
    if (error_.empty() && !left_ && fchdir(saved_) != 0) std::perror((std::string(who_) + ": back to the working directory").c_str());
    close(saved_);
}

}  // namespace qtools
