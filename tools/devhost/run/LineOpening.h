// Opening a site's line: its serial port, a pseudo-terminal with the built-in simulated sensor
// on the other side, or its connection over the network, and the line shown once. Owns the
// line's opening; calls open_serial, SimulatedLine, the dialer, NetLink and the display.
#pragma once

#include <memory>

#include "devhost/NetLine.h"
#include "devhost/engine/Line.h"
#include "devhost/engine/RtuLink.h"
#include "devhost/observers/Display.h"
#include "site/Site.h"

namespace devhost {

struct OpenedLine {
    int fd = -1;                               // taken over by the line's link
    std::unique_ptr<SimulatedLine> sim;        // serving the other side of a simulated line
    // A serial port that fails is opened again with it (a USB adapter unplugged, a link
    // recreated); empty for the others.
    RtuLink::Opener opener;
    // A line over the network: its link, which mends its connection itself; fd is unused.
    FrameLinkMaker link;
};

// named: messages start with "line NAME: " (several devices or lines); display must outlive the
// opener. Throws StartError: BadInput when another process has the port or a network address is
// malformed, LineUnusable when the line cannot be had otherwise.
OpenedLine open_line(const site::Line& line, bool named, Display& display);

}  // namespace devhost
