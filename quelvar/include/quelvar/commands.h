// The control codes the driver serves through DeviceIoControl. Any other code answers with the
// outcome of the last register write.
#pragma once

namespace quelvar_commands {

constexpr int kWriteOne = 206;           // FC6: input words address, value
constexpr int kWriteRun = 210;           // FC16: input words address, values...
constexpr int kJsonRequest = 310;        // input: a JSON text
constexpr int kJsonRequestByMode = 320;  // input: a JSON text, judged by the interface mode
constexpr int kValuesText = 801;         // output: the live values as JSON text
constexpr int kValuesAddress = 803;      // output: the address of the live values object
// A code the driver does not serve: its answer is the outcome of the last write.
constexpr int kWriteOutcome = 802;

// The outcomes of a write, as 4 bytes of output.
constexpr int kOutcomePending = -1;
constexpr int kOutcomeConfirmed = 1;
constexpr int kOutcomeNotConfirmed = 3;

}  // namespace quelvar_commands
