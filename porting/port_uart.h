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
// Closes what uart_open returned; on the host also removes the link it made, while that is still the link it made
// (the same file, naming its terminal: not one put there since that names a terminal of the same number).
void uart_close(int fd);
// Host: removes every link that uart_open made in this process and that still names its terminal, the terminals kept
// open (the clean stop: the link goes with the run, as the serial client's goes with it). Nothing on the unit.
void uart_remove_links();

// Host: the environment variable that names, in an application its launcher started, the descriptor on which the
// application tells its launcher each link uart_open made. A crashed application (SIGKILL, SIGSEGV) has no clean
// stop to remove its links: its launcher removes them once it has ended.
inline constexpr const char* kLinkReportEnv = "QUINTARVELLO_LINK_REPORT";
// Host, the launcher: the descriptor to hand to the application it is about to start (-1 when none), named in the
// environment by kLinkReportEnv until uart_links_started() is called once the start is done.
int uart_links_expect();
// Host, the launcher: the application has been started (or could not be): the environment no longer names the
// descriptor, and the launcher keeps only its end of it.
void uart_links_started();
// Host, the launcher, once its application has ended however it ended: removes each link the application told of
// that is still the link it made (the same check as uart_close's), and nothing else: a link put there since, by a
// person, another unit or another program, stays, whatever it names. Nothing on the unit.
void uart_links_remove_reported();

}  // namespace port
