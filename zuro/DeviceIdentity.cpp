/*
 * Reads the hardware ids once and formats them into static buffers, which the getters hand out
 * directly; before fill() the texts are empty and the address is zero.
 */
#include "zuro/DeviceIdentity.h"

#include <cstdio>
#include <cstring>

#include "porting/esp_port.h"

char DeviceIdentity::identifier[30] = {};
uint8_t DeviceIdentity::mac_id[6] = {};
char DeviceIdentity::mac_id_str[20] = {};

void DeviceIdentity::fill() {
  uint64_t serial = 0;
  esp_flash_read_unique_chip_id(nullptr, &serial);
  uint8_t base[6] = {};
  esp_efuse_mac_get_default(base);

  uint8_t bytes[14];
  std::memcpy(bytes, &serial, 8);  // memory order: least significant byte first on the unit and the host
  std::memcpy(bytes + 8, base, 6);
  // Each write ends with a terminator that the next pair overwrites; 14 bytes take 29 of the 30
  // characters.
  for (int i = 0; i < 14; i++) std::snprintf(identifier + 2 * i, 3, "%02x", bytes[i]);

  esp_read_mac(mac_id, 2);
  std::snprintf(mac_id_str, sizeof mac_id_str, "%02X:%02X:%02X:%02X:%02X:%02X", mac_id[0], mac_id[1], mac_id[2],
                mac_id[3], mac_id[4], mac_id[5]);
}

const char* DeviceIdentity::getID() {
  return identifier;
}
const uint8_t* DeviceIdentity::getMAC() {
  return mac_id;
}
const char* DeviceIdentity::getMAC_str() {
  return mac_id_str;
}
