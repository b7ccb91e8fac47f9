// Serial ports of the unit's UARTs (the MIDI input and thru).
//
// On the unit the device is opened as it is named. In the host simulation no device of the machine is ever
// opened: each open makes a fresh pseudo-terminal pair, keeps the controlling side for the caller and points a
// link in the data folder (port::path of the unit path, e.g. run/dev/ttyS0) at the other side, so that a user or
// a test writes bytes into the unit with `printf '\xb0\x07\x64' > run/dev/ttyS0` and reads what the unit writes
// back from the same link. Terminal settings made on the returned descriptor apply to that pair.
// Threads: the caller's; the returned descriptor belongs to the caller and is non-blocking.
#pragma once

#include <string>

namespace port {

// Opens the UART read-write, non-blocking and without becoming its controlling terminal; -1 on failure (host:
// also when the data folder entry exists and is not a link, which it will not replace, and when the folder of the
// link is no folder of the data folder's own, a link say, which it refuses in one log line, writing nothing there).
int uart_open(const std::string& unit_path);
// Closes what uart_open returned; on the host also removes the link it made, while that still names its terminal.
void uart_close(int fd);
// Host: removes every link that uart_open made in this process and that still names its terminal, the terminals kept
// open (the clean stop: the link goes with the run, as the serial client's goes with it). Nothing on the unit.
void uart_remove_links();

}  // namespace port
