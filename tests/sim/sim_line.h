// The simulated sensor on a pseudo-terminal with a libmodbus master on the other side, and a raw
// descriptor on the master's side for frames written byte by byte.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include "sim/SimSensor.h"
#include "support/frames.h"

class SimLine : public ::testing::Test {
protected:
    ~SimLine() override;
    // Starts the sensor with the options (the frame hook is the fixture's) and connects the master.
    void start(qsim::LineOptions options);
    // The master reading count registers from 0 of a slave: the words, or empty with errno set.
    std::vector<std::uint16_t> read(int slave, int count = qsim::kRegisters);
    int write(int slave, int address, std::uint16_t value);
    // Writes bytes as they are and collects what comes back: expected bytes, or what came before
    // timeoutMs of quiet.
    testing_support::Bytes exchange_raw(const testing_support::Bytes& bytes, std::size_t expected, int timeoutMs = 500);
    // The frames the sensor has heard, once it has told of count of them (or after two seconds):
    // it tells of a frame after answering it, so a reply can arrive before its frame's report.
    std::vector<qsim::FrameSeen> frames(std::size_t count);
    // Keeps the silence a master owes the line between two frames.
    void keep_silent_interval() const;

    std::unique_ptr<qsim::SimSensor> sim_;
    qsim::LineOptions options_;
    std::string path_;

private:
    modbus_t* master_ = nullptr;
    int raw_ = -1;
    std::mutex mutex_;
    std::condition_variable told_;
    std::vector<qsim::FrameSeen> frames_;
};
