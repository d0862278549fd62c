// A slow sensor on a pseudo-terminal: a proxy between devhost's port and the simulated sensor
// that holds each reply back for as long as its plan says: a little for every reply, as a sensor
// that takes its time to answer, and past devhost's response timeout for chosen ones. A reply
// held back long leaves whenever its time comes, whatever devhost has asked for since.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class LateProxy {
public:
    // How long the reply to a request is held back, from when the sensor sent it; n counts the
    // requests from 0. Called on the proxy's thread.
    // A hold above this counts as a late reply in held_back().
    static constexpr std::chrono::milliseconds kLate{50};
    using Plan = std::function<std::chrono::milliseconds(const std::vector<std::uint8_t>& request, unsigned n)>;

    // Opens a new pseudo-terminal for devhost (port()) and the sensor's line at sensorPath, and
    // starts forwarding. Throws std::runtime_error.
    LateProxy(const std::string& sensorPath, Plan plan);
    // Stops forwarding and closes both sides.
    ~LateProxy();
    LateProxy(const LateProxy&) = delete;
    LateProxy& operator=(const LateProxy&) = delete;

    // The device path to give devhost as --port.
    const std::string& port() const { return port_; }
    // Replies held back longer than kLate so far.
    unsigned held_back() const { return heldBack_; }

private:
    void loop();

    Plan plan_;
    int host_ = -1;    // master side of devhost's pseudo-terminal
    int sensor_ = -1;  // the sensor's line
    int wake_[2] = {-1, -1};
    std::string port_;
    std::atomic<unsigned> heldBack_{0};
    std::thread thread_;
};

}  // namespace e2e
