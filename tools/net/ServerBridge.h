// The simulated sensor's end of a line over the network: it listens, takes one client at a time
// (a second one is accepted and closed at once, and said so: a master that waited in a queue
// would only see timeouts), and carries the client's requests to the simulated slaves as RTU
// frames on a local pair, their replies back:
// - RTU over TCP: the bytes go through as they are.
// - Modbus TCP: a request's MBAP header becomes the address and a CRC; a reply goes back with the
//   transaction id of the request it answers. The slaves answer in order and say which frames
//   they left unanswered (handled()), so a late reply keeps its own request's id. A reply with
//   a bad CRC is dropped, as a gateway does with what its serial side garbled.
// Owns the listening socket, the client and its thread; calls Tcp and Mbap.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "net/Mbap.h"
#include "net/PortAddress.h"

namespace qnet {

class ServerBridge {
public:
    using Say = std::function<void(const std::string&)>;

    // Listens on at. Throws std::runtime_error.
    ServerBridge(Framing framing, const Endpoint& at, Say say);
    ~ServerBridge();
    ServerBridge(const ServerBridge&) = delete;
    ServerBridge& operator=(const ServerBridge&) = delete;

    // Where it listens, with the port the kernel chose for port 0.
    const Endpoint& bound() const { return bound_; }
    // The slaves' end, for the simulator to serve on; once taken the caller closes it.
    int take_sim_end();
    // From the simulator's thread, for every frame it took, in order: whether it answered.
    void handled(bool answered);
    // From any thread: the client's connection is closed, whatever it sent since.
    void close_client();

    void start();
    void stop();

private:
    enum class Answer { Unknown, Yes, No };
    struct Pending {
        std::uint16_t transaction;
        unsigned client;  // which connection asked
        Answer answer;
    };

    void run();
    void accept_client();
    void drop_client(const std::string& why);
    void from_client();
    void from_slaves();
    void send_client(const std::vector<std::uint8_t>& bytes);

    const Framing framing_;
    const Say say_;
    Endpoint bound_;
    int listen_ = -1;
    int simEnd_ = -1;
    int ours_ = -1;
    int client_ = -1;
    unsigned clientNo_ = 0;
    int stopPipe_[2] = {-1, -1};
    int closePipe_[2] = {-1, -1};
    AduCutter cutter_;
    std::mutex mutex_;             // guards pending_
    std::deque<Pending> pending_;  // Modbus TCP requests the slaves have, oldest first
    unsigned early_ = 0;           // replies paired before handled() told of them
    std::thread thread_;
};

}  // namespace qnet
