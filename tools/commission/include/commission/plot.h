// `devhost history ... --plot FILE`: temperature and humidity over the stored rounds as a picture
// drawn by gnuplot, with the mode-5 thresholds and recover values of a settings file as lines.
// Owns the picture's script; calls gnuplot.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace commission {

struct PlotOptions {
    std::string plotFile;      // .svg or .png
    std::string settingsFile;  // optional: its rules on 温度 and 湿度 are drawn
    std::string gnuplot = "gnuplot";
};

struct PlotError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Plots the stored sensor records of a history, of one data id when given. Throws PlotError.
void plot_history(const std::string& historyFile, std::optional<unsigned> dataId, const PlotOptions& options);

// The gnuplot script for it (data inline), for a look at what is drawn.
std::string plot_script(const std::string& historyFile, std::optional<unsigned> dataId, const PlotOptions& options);

}  // namespace commission
