// The unit's identity: the device id and the Bluetooth MAC address. Filled once by System::initialize on the
// main thread before any task exists; read without a lock from every thread afterwards.
#pragma once

#include <cstdint>

class DeviceIdentity {
 public:
  // 28 lower-case hex digits: the 8 bytes of the board serial (least significant first), then the 6 bytes of
  // the adapter address in display order.
  static char identifier[30];
  // The adapter address with 2 added to its last byte.
  static uint8_t mac_id[6];
  // mac_id as "%02X:%02X:%02X:%02X:%02X:%02X".
  static char mac_id_str[20];

  // Reads the board serial and the adapter address; a source that fails leaves its bytes 0.
  static void fill();

  static const char* getID();
  static const uint8_t* getMAC();
  static const char* getMAC_str();
};
