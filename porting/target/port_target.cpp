// The unit's own platform: real paths, the system's shell, "/dev/mem" and the kernel's HCI socket.
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "porting/port_platform.h"

namespace port {

bool platform_init() {
  return true;
}
bool set_data_dir(const std::string&) {
  return false;
}
const std::string& data_dir() {
  static const std::string none;
  return none;
}
void name_application_in_lock(int) {}
bool hold_data_folder(const char*) {
  return true;
}
int data_folder_lock() {
  return -1;
}
std::string path(const std::string& unit_path) {
  return unit_path;
}
FILE* command_open(const std::string& command, const char* mode) {
  return popen(command.c_str(), mode);
}
// A failed call can leave the file empty or partly written, because mode "w" truncates it before
// the first byte goes out.
bool write_unit_file(const std::string& unit_path, const std::string& content, std::string* why) {
  FILE* file = std::fopen(unit_path.c_str(), "w");
  bool written = file != nullptr && std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // Taken before fclose, which may change errno; it supplies the reason when the open itself
  // failed.
  const int error = errno;
  // fclose flushes the buffered bytes, so a full disk may show up only here; it stands first in
  // the condition so that the file is closed even after a short write.
  if (file != nullptr) written = std::fclose(file) == 0 && written;
  if (!written && why != nullptr) *why = unit_path + ": " + std::strerror(file == nullptr ? error : errno);
  return written;
}

int command_close(FILE* pipe) {
  return pipe != nullptr ? pclose(pipe) : -1;
}
// The result is the wait status from system, not the exit code: a command that exits with 1 gives
// 256.
int command_run(const std::string& command) {
  return system(command.c_str());
}

namespace platform {
size_t stack_floor() {
  return 0;
}
int choose_cpu(int cpu, const char*) {
  return cpu;
}
bool scheduling_fallback() {
  return false;
}
void task_cpus(int cpu, bool, cpu_set_t* cpus) {
  // Cleared first because the caller's set may hold anything; the result names one CPU.
  CPU_ZERO(cpus);
  CPU_SET(cpu, cpus);
}
void task_begins() {}
ChildStart::ChildStart() : saved_{} {}
ChildStart::~ChildStart() = default;
}  // namespace platform

}  // namespace port

// The address must be a multiple of the page size, as mmap requires of its offset; failure is
// nullptr, never MAP_FAILED.
void* map_peripheral(uint32_t address, uint32_t length) {
  int fd = open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) {
    perror("Error opening /dev/mem - are you root?");
    return nullptr;
  }
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, address);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) {
    perror("mmap failed");
    return nullptr;
  }
  return map;
}

void unmap_peripheral(void* map, uint32_t length) {
  if (map != nullptr) munmap(map, length);
}

void refresh_peripheral_inputs(uint32_t) {}

void esp_read_mac(uint8_t mac[6], int type) {
  // Zeroed first, so the caller sees six zero bytes after either early return.
  std::memset(mac, 0, 6);
  int sock = socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
  if (sock < 0) {
    perror("Failed to open Bluetooth socket");
    return;
  }
  hci_dev_info info;
  std::memset(&info, 0, sizeof info);
  info.dev_id = 0;
  if (ioctl(sock, HCIGETDEVINFO, &info) < 0) {
    perror("HCIGETDEVINFO failed");
    close(sock);
    return;
  }
  port::mac_from_kernel_order(info.bdaddr.b, type, mac);
  // Six two-digit bytes, five colons and the NUL make 18.
  char shown[18];
  ba2str(&info.bdaddr, shown);
  qv_printf("I (%s): Bluetooth MAC of hci0: %s\n", "MAC Read", shown);
  close(sock);
}
