// The task, time and system API the application is written against (FreeRTOS / ESP-IDF names), on Linux.
// Every function may be called from any thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

typedef pthread_t TaskHandle_t;
typedef void (*TaskFunction_t)(void*);

// Creates and starts a detached thread. priority > 20: SCHED_FIFO at that priority; 1..20: normal scheduling
// with nice -priority; <= 0: inherits the creator's scheduling. Core 1 -> CPU3, 2 -> CPU2, 3 -> CPU1,
// anything else -> CPU0. Returns 0 or the error of the step that failed.
int xTaskCreatePinnedToCore(TaskFunction_t entry, const char* name, int stack_size, void* parameter, int priority,
                            TaskHandle_t* handle, int core);

// Sleeps the calling thread for that many MICROSECONDS (callers pass 10000 for 10 ms).
void vTaskDelay(int microseconds);
int vTaskSuspend(TaskHandle_t task);
int vTaskResume(TaskHandle_t task);
void init_task_management();
TaskHandle_t xTaskGetCurrentTaskHandle();

// Microseconds of the monotonic clock since esp_timer_init (raw monotonic microseconds before it ran).
void esp_timer_init();
int64_t esp_timer_get_time();
// Monotonic nanoseconds; the cycle statistics keep its low 32 bits as a tick.
uint64_t xthal_get_ccount();

// The Bluetooth adapter address with `type` added to its last byte (8-bit wrap); zeros on failure.
void esp_read_mac(uint8_t mac[6], int type);
void esp_efuse_mac_get_default(uint8_t mac[6]);
// The board serial number from /proc/cpuinfo; the output is left unchanged when there is none.
void esp_flash_read_unique_chip_id(void* chip, uint64_t* id);
// Fills the buffer from the kernel's random source.
void esp_fill_random(void* buffer, size_t length);
void esp_restart();

// Maps a physical register range for reading and writing; null on failure.
void* map_peripheral(uint32_t address, uint32_t length);
// Releases a mapping made by map_peripheral (the same length). On the host the simulated block stays, so that
// tests can still read what a driver programmed.
void unmap_peripheral(void* map, uint32_t length);
// Brings the input levels of a mapped register block up to date before a driver reads them. On the unit the
// registers are live and this does nothing; on the host the SoC GPIO block (0xFE200000) takes the level of GPIO N
// into its level registers (GPLEV0/GPLEV1) from the simulated line file "sim/gpio/N" of the data folder, for every
// such file that holds 0 or 1 (the lines without a file keep their level).
void refresh_peripheral_inputs(uint32_t address);
// The SoC's throttling bit field ("vcgencmd get_throttled", run without a shell), -1 on failure. Starts a process
// and waits for it: never from the display or the audio threads.
int read_throttled();
void setIrqAffinity(int irq);

// ---- Pieces of the above, exposed for tests and for the other platform files ----
namespace port {

// Stack size a request gets: max(request, system minimum, platform floor) rounded up to whole pages.
size_t task_stack_size(int requested, size_t system_minimum, size_t page_size, size_t floor);
// CPU a core number pins to.
int core_to_cpu(int core);
// Stores an address given least significant byte first in display order and adds `type` to the last byte.
void mac_from_kernel_order(const uint8_t kernel_order[6], int type, uint8_t mac[6]);
// Parses "throttled=0x%x"; -1 when the line is something else.
int parse_throttled(const char* line);
// Reads the "Serial" line of a cpuinfo file; false (output unchanged) when the file or the line is missing.
bool read_cpuinfo_serial(const char* path, uint64_t* id);

}  // namespace port
