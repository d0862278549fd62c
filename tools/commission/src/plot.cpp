/*
 * Draws the temperature and humidity of stored records as one picture by writing a gnuplot script
 * and running gnuplot on it. plot_script builds the text in the order gnuplot needs: terminal and
 * output, named data blocks, axis settings, then one plot command that refers to the blocks by
 * name. plot_history puts that text in a temporary file, waits for gnuplot, and judges the run by
 * its exit status and by the picture being there.
 */
#include "commission/plot.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "common/history.h"
#include "common/record.h"
#include "common/settings_file.h"
#include "unidata/settings.h"

namespace commission {

namespace {

bool ends_with(const std::string& text, const std::string& end) {
    // The size test comes first: without it the subtraction would wrap for a text shorter than the
    // ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A text in gnuplot's double quotes.
std::string gq(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // A quote would end gnuplot's string early and a backslash would start an escape, so a"b
        // is written as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Line {
    double value;
    bool humidity;  // on the right axis
    bool recover;   // dashed
    std::string title;
};

// The mode-5 rules of the settings on temperature and humidity, read by the driver's own code.
std::vector<Line> rule_lines(const std::string& settingsFile) {
    std::vector<Line> lines;
    // Without a settings file the picture has the curves alone.
    if (settingsFile.empty()) return lines;
    Json::Value settings;
    try {
        settings = qtools::read_settings_file(settingsFile);
    } catch (const qtools::SettingsFileError& e) {
        throw PlotError(e.what());
    }
    // The index k ties each map to its word in kKinds below, so the two orders must change
    // together or the titles name the wrong kind.
    unidata::RuleMap maps[4];
    try {
        unidata::read_threshold_rules(settings, {{&maps[0], &maps[1], &maps[2], &maps[3]}});
    } catch (const std::exception& e) {
        throw PlotError(settingsFile + ": " + e.what());
    }
    static const char* const kKinds[] = {"up", "up2", "low", "low2"};
    for (std::size_t k = 0; k < 4; ++k) {
        for (const auto& entry : maps[k]) {
            const bool humidity = entry.first == "湿度";
            // The picture has one axis for each of these two values, so rules on other labels are
            // left out.
            if (!humidity && entry.first != "温度") continue;
            const std::string id = std::get<unidata::kAlarmId>(entry.second);
            const float threshold = std::get<unidata::kThreshold>(entry.second);
            const float recover = std::get<unidata::kRecover>(entry.second);
            std::ostringstream t, r;
            // Alarm id 7 with an "up" threshold of 30.5 and a recover value of 29 gives the titles
            // "7 温度 up 30.5" and "7 recover 29".
            t << id << ' ' << entry.first << ' ' << kKinds[k] << ' ' << threshold;
            r << id << " recover " << recover;
            lines.push_back({threshold, humidity, false, t.str()});
            lines.push_back({recover, humidity, true, r.str()});
        }
    }
    return lines;
}

// The gnuplot terminal that writes the picture's kind, by its name's ending.
std::string terminal_for(const std::string& plotFile) {
    // In both terminals noenhanced keeps gnuplot from reading characters such as _ and ^ in file
    // names and titles as markup.
    if (ends_with(plotFile, ".svg"))
        return "svg size 1000,500 dynamic noenhanced font \"sans,11\" background rgb \"white\"";
    if (ends_with(plotFile, ".png")) return "pngcairo size 1000,500 noenhanced font \"sans,10\"";
    throw PlotError(plotFile + ": the picture must end in .svg or .png");
}

struct Point {
    std::string at;
    double t, h;
};
// One curve of each value per data id, in the order the ids first appear.
struct Curve {
    unsigned dataId;
    std::vector<Point> points;
};
struct Curves {
    std::vector<Curve> curves;
    // Rounds stored within one second (a run without pause between rounds) cannot be told apart
    // on a time axis; they are then drawn by their number.
    bool byTime = true;
    // Points over all curves together, for the picture's title.
    std::size_t total = 0;
};

Curves curves_of(const std::string& historyFile, std::optional<unsigned> dataId) {
    std::vector<qtools::HistoryRow> stored;
    try {
        stored = qtools::read_history(historyFile, dataId);
    } catch (const qtools::HistoryError& e) {
        throw PlotError(e.what());
    }
    Curves all;
    auto& curves = all.curves;
    for (const qtools::HistoryRow& s : stored) {
        double t = 0, h = 0;
        // A record that yields no climate values adds no point and is not counted in total.
        if (!qtools::record_climate(s.record, t, h)) continue;
        std::string at = s.storedAt;
        const auto blank = at.find(' ');
        // gnuplot splits data columns at blanks, so "2024-05-01 10:00:00" becomes
        // "2024-05-01T10:00:00": one column, in the form that plot_script gives as timefmt.
        if (blank != std::string::npos) at[blank] = 'T';
        auto c = std::find_if(curves.begin(), curves.end(), [&](const Curve& k) { return k.dataId == s.dataId; });
        // insert returns the new element's place, so c stays usable even when the vector had to
        // grow.
        if (c == curves.end()) c = curves.insert(curves.end(), Curve{s.dataId, {}});
        // Text order is time order here because the fields run from year to second at fixed
        // widths. Two points of one device at 10:00:05, or a step back, switch the whole picture
        // to round numbers; equal times on different devices do not.
        if (!c->points.empty() && at <= c->points.back().at) all.byTime = false;
        c->points.push_back({at, t, h});
        ++all.total;
    }
    if (curves.empty()) throw PlotError(historyFile + ": no sensor record to plot");
    return all;
}

std::string data_blocks(const Curves& all) {
    const bool several = all.curves.size() > 1;
    std::ostringstream data;
    for (const Curve& c : all.curves) {
        // plot_command builds the same names by the same rule: $rounds for a single curve, $id3
        // and $id7 for devices 3 and 7. A change here must be made there too.
        data << (several ? "$id" + std::to_string(c.dataId) : std::string("$rounds")) << " << EOD\n";
        // Without the time axis each device counts its own rounds from 1, so the curves of several
        // devices all start at the left.
        for (std::size_t i = 0; i < c.points.size(); ++i)
            data << (all.byTime ? c.points[i].at : std::to_string(i + 1)) << ' ' << c.points[i].t << ' '
                 << c.points[i].h << '\n';
        data << "EOD\n";
    }
    return data.str();
}

// The plot command: the curves, then the rule lines.
void plot_command(std::ostream& s, const std::vector<Curve>& curves, const std::vector<Line>& lines) {
    // The list is never empty here, since curves_of throws when it finds no point. In each block
    // column 1 is the time or round number, 2 the temperature and 3 the humidity.
    if (curves.size() == 1) {
        s << "plot $rounds using 1:2 axes x1y1 with linespoints lw 2 lc rgb \"#c0392b\" title \"温度\", \\\n"
          << "     $rounds using 1:3 axes x1y2 with linespoints lw 2 lc rgb \"#2471a3\" title \"湿度\"";
    } else {
        // Each device its own colour: temperature solid, humidity dashed.
        s << "plot ";
        for (std::size_t i = 0; i < curves.size(); ++i) {
            const std::string block = "$id" + std::to_string(curves[i].dataId), id = std::to_string(curves[i].dataId);
            s << (i == 0 ? "" : ", \\\n     ") << block << " using 1:2 axes x1y1 with linespoints lw 2 dt 1 lc " << i + 1
              << " title " << gq(id + " 温度") << ", \\\n     " << block << " using 1:3 axes x1y2 with linespoints lw 2 dt 3 lc "
              << i + 1 << " title " << gq(id + " 湿度");
        }
    }
    for (const Line& l : lines) {
        // A bare number in a plot command is a constant function, which gnuplot draws as a level
        // line across the picture.
        s << ", \\\n     " << l.value << (l.humidity ? " axes x1y2" : " axes x1y1") << " with lines lw 1 dt "
          << (l.recover ? 2 : 1) << " lc rgb " << (l.humidity ? "\"#5dade2\"" : "\"#ec7063\"") << " title "
          << gq(l.title);
    }
    s << "\n";
}

}  // namespace

std::string plot_script(const std::string& historyFile, std::optional<unsigned> dataId, const PlotOptions& options) {
    // Checked before any file is read, so a wrong picture name fails at once.
    const std::string terminal = terminal_for(options.plotFile);
    const Curves all = curves_of(historyFile, dataId);
    const bool several = all.curves.size() > 1;
    const std::vector<Line> lines = rule_lines(options.settingsFile);

    std::ostringstream s;
    s << "set terminal " << terminal << "\n"
      << "set output " << gq(options.plotFile) << "\n"
      << "set encoding utf8\n"
      << data_blocks(all)
      << (all.byTime ? "set xdata time\n"
                       "set timefmt \"%Y-%m-%dT%H:%M:%S\"\n"
                       "set format x \"%m-%d\\n%H:%M:%S\"\n"
                     : "set xlabel \"round (stored within the same seconds)\"\n")
      << "set title "
      << gq(std::to_string(all.total) + " rounds" +
            (several ? " of " + std::to_string(all.curves.size()) + " devices" : std::string()) + " from " + historyFile)
      << "\n"
      << "set ylabel \"温度 (°C)\"\n"
      << "set y2label \"湿度 (%RH)\"\n"
      << "set ytics nomirror\n"
      << "set y2tics\n"
      << "set grid\n"
      << "set key outside right top\n";
    plot_command(s, all.curves, lines);
    return s.str();
}

void plot_history(const std::string& historyFile, std::optional<unsigned> dataId, const PlotOptions& options) {
    const std::string script = plot_script(historyFile, dataId, options);
    // The script goes to gnuplot as a file: no pipe that a gnuplot gone early could break.
    char path[] = "/tmp/devhost-plot-XXXXXX";
    // mkstemp writes the real name over the X's in path, which is then both gnuplot's argument and
    // the file to remove.
    const int fd = mkstemp(path);
    if (fd < 0) throw PlotError(std::string("cannot write the plot script: ") + std::strerror(errno));
    // A short write counts as a failure, and gnuplot is then not started on half a script.
    const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    // An older picture of the same name would make the check at the end pass although this run
    // drew nothing.
    std::remove(options.plotFile.c_str());

    int status = -1;
    int spawnError = 0;
    if (written) {
        char* argv[] = {const_cast<char*>(options.gnuplot.c_str()), path, nullptr};
        pid_t pid = -1;
        spawnError = posix_spawnp(&pid, options.gnuplot.c_str(), nullptr, nullptr, argv, environ);
        if (spawnError == 0)
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
    }
    // Removed before any of the throws below, so a failed run leaves no script behind.
    std::remove(path);
    if (!written) throw PlotError("cannot write the plot script");
    // Where the program cannot be executed, posix_spawnp may still succeed and the child then ends
    // with status 127. There is no error number in that case, so the message uses ENOENT.
    if (spawnError != 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 127)
        throw PlotError(options.gnuplot + " could not be run (Debian package gnuplot-nox): " +
                        std::strerror(spawnError != 0 ? spawnError : ENOENT));
    if (WEXITSTATUS(status) != 0) throw PlotError(options.gnuplot + " failed with status " + std::to_string(WEXITSTATUS(status)));
    std::ifstream made(options.plotFile);
    if (!made) throw PlotError(options.plotFile + ": gnuplot wrote no picture");
}


}  // namespace commission
