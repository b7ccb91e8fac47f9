// The Bluetooth LE link of the unit: a GATT peripheral offering a UART-style service through BlueZ. A client
// writes a request and a NUL to RX; the reply and a NUL come back as notifications of TX.
//
// Threads: "nimble_tasks" (started by ble_start) runs the link's GLib main loop, owns every kit and GDBus object
// and runs every kit callback; it reassembles requests (BleFraming) into rxQueue. "comTasks" calls ble_get_rx,
// ble_set_tx and ble_supervisor; it never touches a kit object but hands each outgoing reply and each
// advertising restart to the loop's main context. The flags and counters below are shared and atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr const char* BLE_SERVICE_UUID = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* BLE_RX_UUID = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* BLE_TX_UUID = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

// Host: the D-Bus address of a BlueZ stand-in (the host never talks to the machine's own BlueZ); unset means
// no system bus, hence no adapter.
inline constexpr const char* kBlueZBusEnv = "QUINTARVELLO_BLUEZ_BUS";

// The advertised name: at most 19 bytes, cut at a character boundary, and a NUL. Written by ble_start before
// "nimble_tasks" starts.
extern char ble_device_name[20];
extern std::atomic<bool> ble_initialized;      // ble_start has run
extern std::atomic<bool> ble_started;          // the link's main loop is (about to be) running
extern std::atomic<bool> ble_advertisment;     // the advertisement is registered with the adapter
extern std::atomic<uint64_t> supervisor_time;  // us of the last link activity
extern std::atomic<int> ble_mtu;               // current ATT MTU, never below 128
extern std::atomic<uint64_t> ble_disconnects;  // how many times a central has disconnected

// Any thread, once: starts "nimble_tasks" advertising `name`. Refused (logged) for a null name or a second call.
void ble_start(const char* name);
// "comTasks": one complete received message, or "" when none is waiting; `link` (when not null): the central it
// came from, as ble_disconnects counted when it came.
std::string ble_get_rx(uint64_t* link = nullptr);
// "comTasks": sends the message and its NUL as TX notifications of at most MTU - 8 bytes to the central of `link`
// (as ble_get_rx gave it); nothing (logged) once that central has gone, nothing once the GATT application is gone.
void ble_set_tx(const std::string& message, uint64_t link);
// "comTasks", once per pass: sends one queued link answer (to its central only) and restarts advertising after 5 s
// of quiet.
void ble_supervisor();
// Runs the connection-parameter command for that connection handle.
void set_ble_conn_params(int handle, int min, int max, int latency, int timeout);
void bluetoothTask(void* parameter);

// Any thread: takes the link down as SIGINT does (application unregistered, advertising withdrawn, loop ended) and
// waits for "nimble_tasks" to end, at most 2 s. Does nothing when the link is not running.
void ble_stop();
// Before ble_start: whether the link catches SIGINT itself (the default). A process with its own stop handling
// turns it off and calls ble_stop() when it stops.
void ble_set_catch_sigint(bool catches);

// Whether SIGINT, after the link has torn itself down on its loop, goes on to end the process with the
// signal's default action (the default; tests that send SIGINT turn it off).
void ble_set_sigint_ends_process(bool ends);

// Tests: whether "nimble_tasks" is still alive; and, once it has ended, puts the link back to its initial state.
bool ble_thread_alive();
void ble_reset_for_tests();
