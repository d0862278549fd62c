/*
 * Prints stored rounds to standard output as text lines or CSV, or hands them to the plot, and
 * turns the result into an exit code. The entry function converts the data id and picks the
 * output, while the listing opens the database read-only and prints each row from a callback. Read
 * and plot errors arrive as exceptions and end in one line on standard error.
 */
#include "devhost/cli/HistoryCommand.h"

#include <iostream>
#include <optional>

#include "commission/plot.h"
#include "common/history.h"
#include "common/record.h"
#include "devhost/ExitStatus.h"

namespace devhost {

namespace {

void list(const HistoryOptions& o, std::optional<unsigned> id) {
    qtools::History h(o.file, qtools::History::Access::ReadOnly);
    const auto& fields = qtools::record_fields();
    if (o.csv) {
        std::cout << "row,stored_at,device_data_id,kind,size";
        for (const auto& f : fields) std::cout << ',' << f.name;
        std::cout << '\n';
    }
    const qtools::HistorySpan span = h.span(id);
    h.each(id, [&](const qtools::HistoryRow& r) {
        if (!o.csv) {
            std::cout << '#' << r.row << ' ' << r.storedAt << " data id " << r.dataId << " kind " << r.kind << ": "
                      << qtools::describe(r.record) << '\n';
            return;
        }
        std::cout << r.row << ',' << r.storedAt << ',' << r.dataId << ',' << r.kind << ',' << r.record.size();
        const auto values = qtools::decode(r.record);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::cout << ',';
            // A record that decodes to fewer values than there are fields still gets its commas:
            // with 5 fields and 3 values the last two cells are empty, and the columns stay under
            // their headers.
            if (i < values.size()) std::cout << values[i];
        }
        std::cout << '\n';
    });
    // The CSV stays rows only.
    if (!o.csv && span.rows != 0)
        std::cout << span.rows << " rows kept, oldest " << span.oldest << ", newest " << span.newest << '\n';
}

}  // namespace

int list_history(const HistoryOptions& o) {
    std::optional<unsigned> id;
    // A negative id means no filter: -1 leaves the optional empty, while 0 is an id like the
    // others and selects its rows.
    if (o.dataId >= 0) id = static_cast<unsigned>(o.dataId);
    try {
        // A plot file takes precedence, so --csv has no effect when one is given.
        if (o.plot.plotFile.empty()) {
            list(o, id);
        } else {
            commission::plot_history(o.file, id, o.plot);
            std::cout << "plot written to " << o.plot.plotFile << std::endl;
        }
    } catch (const commission::PlotError& e) {
        std::cerr << "devhost: " << e.what() << std::endl;
        return exit_code(Ending::BadInput);
    } catch (const qtools::HistoryError& e) {
        std::cerr << "devhost: " << e.what() << std::endl;
        return exit_code(Ending::BadInput);
    }
    return exit_code(Ending::Success);
}

}  // namespace devhost
