// Every byte of a buffer written to a descriptor that may be non-blocking: a serial line, a
// pseudo-terminal, a pipe or a socket. Owns the loop; calls write or send and poll only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qtools {

enum class Written {
    All,      // every byte
    Stalled,  // the descriptor took nothing more for stallMs
    Failed,   // write or send failed; error holds errno
};

struct WriteResult {
    Written end;
    int error = 0;
    std::size_t done = 0;  // bytes written
};

// What the caller knows of fd. Any costs a failed send() per call on a descriptor that is no
// socket, which a line writing every request can spare.
enum class Descriptor {
    Any,
    NotSocket,  // a terminal or a pipe
};

// Writes data[0..n) to fd: a full descriptor is waited for with poll, at most stallMs each time
// (below 0: as long as it takes), and an interrupted call is made again. A socket is written with
// MSG_NOSIGNAL, so a peer that has gone is a failure (EPIPE), not a signal.
WriteResult write_all(int fd, const std::uint8_t* data, std::size_t n, int stallMs, Descriptor kind = Descriptor::Any);

}  // namespace qtools
