// Host simulation of the unit's hardware, for tests and tools.
#pragma once

#include <cstdint>
#include <string>

namespace port::host {

// The simulated register block that map_peripheral returned for that physical address (null if never mapped).
volatile uint32_t* peripheral(uint32_t address);
// Path of a file of the simulated hardware under the data folder ("sim/gpio/2", "sim/bt_address", ...).
std::string sim_file(const std::string& relative);
// Writes a simulated hardware file (creating its folder).
bool write_sim_file(const std::string& relative, const std::string& content);
// The folder of the stand-in commands.
std::string standin_dir();
// Whether the stand-ins resolved first at the last platform_init.
bool commands_allowed();

}  // namespace port::host
