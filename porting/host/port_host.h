// Host simulation of the unit's hardware, for tests and tools.
#pragma once

#include <cstdint>
#include <string>

namespace port::host {

// The simulated register block that map_peripheral returned for that physical address (null if never mapped).
volatile uint32_t* peripheral(uint32_t address);
// Path of a file of the simulated hardware under the data folder ("sim/gpio/2", "sim/bt_address", ...).
std::string sim_file(const std::string& relative);
// Writes a simulated hardware file (creating its folder), never through a link in the data folder: a second name of
// another file at its name (a hard link) is replaced by a new file, the other file left as it is.
bool write_sim_file(const std::string& relative, const std::string& content);
// A folder of the data folder (`relative`: "dev", "sim/gpio"), made where missing (unless not `make`) and opened
// without following a link at any of its names below the data folder: the descriptor (the caller closes it), in which
// the caller makes its files by name (openat, symlinkat, renameat), so that nothing is written through a link out of
// the data folder. -1 when one of its names is no folder of its own (a link, to a folder or to none; a file), *refused
// then saying which and what stands there ("/.../run/dev is a symbolic link (to /dev)", "/.../run/proc/irq is
// missing").
int open_data_folder(const std::string& relative, std::string* refused, bool make = true);
// What stands at `name` in the folder `dir`, as a refusal says it: "a symbolic link (to X)", "a folder", "a fifo",
// "a device", "a socket", "a regular file"; "missing" when nothing does.
std::string what_stands(int dir, const std::string& name);
// The folder of the stand-in commands.
std::string standin_dir();
// Whether the stand-ins resolved first at the last platform_init.
bool commands_allowed();

}  // namespace port::host
