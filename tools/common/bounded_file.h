// Reading a configuration file whole, up to a size limit, so that a huge or endless file (a
// device, a pipe) is refused before it is parsed. devhost's settings reader and the site reader
// share the limit; lint warns about a signal file above it.
// Owns the limit; calls the file system only.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace qtools {

// The most a settings file or a site file may hold.
constexpr std::size_t kMaxFileBytes = 4u * 1024u * 1024u;

// Throws std::runtime_error with the reason alone ("cannot read: No such file or directory",
// "not a regular file", "larger than 4194304 bytes"); the caller adds the file name.
std::string read_bounded(const std::string& path, std::size_t maxBytes = kMaxFileBytes);

}  // namespace qtools
