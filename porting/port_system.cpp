// Device identity sources, randomness and SoC status, shared by both platforms.
#include <errno.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "porting/esp_port.h"
#include "porting/port_exec.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"

namespace port {

void mac_from_kernel_order(const uint8_t kernel_order[6], int type, uint8_t mac[6]) {
  for (int i = 0; i < 6; i++) mac[i] = kernel_order[5 - i];
  mac[5] = static_cast<uint8_t>(mac[5] + type);
}

int parse_throttled(const char* line) {
  unsigned int value = 0;
  if (line == nullptr || std::sscanf(line, "throttled=0x%x", &value) != 1) return -1;
  return static_cast<int>(value);
}

bool read_cpuinfo_serial(const char* path, uint64_t* id) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    perror("Error opening /proc/cpuinfo");
    return false;
  }
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Serial", 6) != 0) continue;
    char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    const char* text = colon + 2 <= line + std::strlen(line) ? colon + 2 : colon + 1;
    // Unsigned, so that a serial with its top bit set is read whole rather than saturated.
    *id = std::strtoull(text, nullptr, 16);
    qv_printf("I (%s): %s\n", "Reading Serial", text);
    found = true;
    break;
  }
  std::fclose(f);
  return found;
}

}  // namespace port

void esp_efuse_mac_get_default(uint8_t mac[6]) {
  esp_read_mac(mac, 0);
}

void esp_flash_read_unique_chip_id(void*, uint64_t* id) {
  port::read_cpuinfo_serial(port::path("/proc/cpuinfo").c_str(), id);
}

void esp_fill_random(void* buffer, size_t length) {
  // Login tokens come from here: the kernel's generator, never a seeded rand().
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no safe fallback for secrets
    }
    done += static_cast<size_t>(n);
  }
}

void esp_restart() {}

int read_throttled() {
  std::string answer;
  if (port::command_exec({"vcgencmd", "get_throttled"}, "", &answer) != 0) return -1;
  return port::parse_throttled(answer.c_str());
}

void setIrqAffinity(int irq) {
  const char* TAG = "Affinity set";
  char name[64];
  std::snprintf(name, sizeof name, "/proc/irq/%d/smp_affinity", irq);
  // On the host the file is under the data folder, never written through a link there.
  std::string why;
  if (!port::write_unit_file(name, "8\n", &why)) qv_printf("ERROR (%s): can not open file: %s\n", TAG, why.c_str());
}
