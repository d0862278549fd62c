// Pseudo-terminal pairs and raw line settings, shared by devhost and the simulated sensor.
// Owns nothing once opened; calls the terminal functions only.
#pragma once

#include <termios.h>

#include <string>

namespace qtools {

// A new pseudo-terminal: the master descriptor and the path of its slave side.
struct Pty {
    int master = -1;
    std::string slavePath;
};

// Throws std::system_error when no pseudo-terminal can be had.
Pty open_pty();

// Raw 8-bit line: no echo, no line editing, no translation of CR/LF, no flow control. A Modbus
// frame holds any byte value, so the line discipline must pass every byte through untouched.
// Throws std::system_error.
void make_raw(int fd);

// 'N', 'E' or 'O' for "none", "even" or "odd" (anything else reads as none), and back.
inline char parity_letter(const std::string& name) { return name == "even" ? 'E' : name == "odd" ? 'O' : 'N'; }
inline std::string parity_name(char letter) { return letter == 'E' ? "even" : letter == 'O' ? "odd" : "none"; }

// The termios speed of a baud rate; B0 for a rate the line cannot be set to.
speed_t speed_of(int baud);

// Bits on the line per character: start, eight data bits, parity if any, one stop bit.
int bits_per_char(char parity);

// The RTU silent interval between frames in microseconds: 3.5 characters, and a fixed 1750 us
// above 19200 baud, where the character time is too short to be measured reliably.
long silent_interval_us(int baud, char parity);

}  // namespace qtools
