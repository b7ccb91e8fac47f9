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
// also when the data folder entry exists and is not a link, which it will not replace).
int uart_open(const std::string& unit_path);

}  // namespace port
