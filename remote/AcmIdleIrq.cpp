// Idle-interrupt workaround of the USB serial gadget on the BCM2711.
#include "remote/AcmIdleIrq.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if !QV_PLATFORM_HOST
#include <sys/mman.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"

namespace {

constexpr const char* TAG = "Serial";
constexpr const char* kDebugDir = "/sys/kernel/debug/usb/fe980000.usb";

AcmIdleIrq* g_live = nullptr;  // the serial transport's; restored at process exit

void restore_at_exit() {
  if (g_live != nullptr) g_live->restore();
}

// Registered once during static initialisation; the handler reads g_live at exit, so it has
// nothing to do once that object is destroyed.
const bool g_exit_handler = [] { return std::atexit(restore_at_exit) == 0; }();

// Up to `limit` bytes of a file; false when it cannot be read to its end within the limit.
bool read_whole(const std::string& unit_path, size_t limit, std::string* text) {
  int fd = open(port::path(unit_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[512];
  bool ok = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) break;
    if (n == 0) {
      ok = true;
      break;
    }
    // Checked before appending, so the text never exceeds the limit: with 2047, three full reads
    // give 1536 and a fourth full one would make 2048 and fail.
    if (text->size() + static_cast<size_t>(n) > limit) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace

AcmIdleIrq::AcmIdleIrq() {
  (void)g_exit_handler;
  g_live = this;
}

AcmIdleIrq::~AcmIdleIrq() {
  // Must precede munmap, since it reads and writes the registers.
  restore();
  if (g_live == this) g_live = nullptr;
#if !QV_PLATFORM_HOST
  if (regs_ != nullptr) munmap(const_cast<uint32_t*>(regs_), kWindow);
#endif
}

void AcmIdleIrq::setMaskBit(unsigned n) {
  write(kDaintMsk, read(kDaintMsk) | (1u << n));
  (void)read(kDaintMsk);  // the write has reached the controller
}

void AcmIdleIrq::clearMaskBit(unsigned n) {
  write(kDaintMsk, read(kDaintMsk) & ~(1u << n));
  (void)read(kDaintMsk);
}

void AcmIdleIrq::restore() {
  // Zero can stand for no endpoint because step only picks 1 to 7.
  if (regs_ != nullptr && masked_ != 0 && activeBulk(masked_)) setMaskBit(masked_);
  masked_ = 0;
}

bool AcmIdleIrq::setUp() {
  // Set before the checks so that an early return is final and step does not come back here.
  tried_ = true;
  const char* wanted = std::getenv("MELDRIX_ACM_IDLE_IRQ");
  if (wanted != nullptr && std::strcmp(wanted, "0") == 0) return false;

  std::string compatible;
  int fd = open(port::path("/proc/device-tree/compatible").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[256];
  ssize_t n = ::read(fd, buffer, 255);
  close(fd);
  if (n <= 0) return false;
  for (ssize_t i = 0; i < n; i++) {
    if (buffer[i] == '\0') buffer[i] = ' ';
  }
  if (std::string(buffer, static_cast<size_t>(n)).find("brcm,bcm2711") == std::string::npos) return false;
  // The queue check reads from this debugfs folder, so set-up gives up before mapping the
  // registers when it is not accessible.
  if (access(port::path(std::string(kDebugDir) + "/state").c_str(), R_OK) != 0) return false;

  regs_ = static_cast<volatile uint32_t*>(map_peripheral(kBase, kWindow));
  if (regs_ == nullptr) return false;
  qv_printf("W (%s): Experimental CM4 ACM idle IRQ workaround enabled\n", TAG);
  return true;
}

// Doubt counts as busy: an unreadable or oversized file, or a missing heading, gives false, and
// step then masks nothing.
bool AcmIdleIrq::requestListEmpty(unsigned n) const {
  char name[64];
  std::snprintf(name, sizeof name, "%s/ep%uin", kDebugDir, n);
  std::string text;
  if (!read_whole(name, 2047, &text)) return false;
  size_t list = text.find("request list (");
  if (list == std::string::npos) return false;
  size_t close_paren = text.find("):", list);
  if (close_paren == std::string::npos) return false;
  for (size_t i = close_paren + 2; i < text.size(); i++) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void AcmIdleIrq::step(int fd) {
  if (!tried_ && !setUp()) return;
  if (regs_ == nullptr) return;

  unsigned c = 0;
  int active = 0;
  for (unsigned n = 1; n <= 7; n++) {
    if (activeBulk(n)) {
      c = n;
      active++;
    }
  }
  // With no active bulk IN endpoint, or several, there is no single one to choose; an earlier mask
  // stays as it is.
  if (active != 1) return;

  if (masked_ != 0 && masked_ != c) {
    if (activeBulk(masked_)) setMaskBit(masked_);
    masked_ = 0;
  }
  // A clear bit also covers the repeated call, when c is already masked.
  if ((read(kDaintMsk) & (1u << c)) == 0 || armed(c) || pending(c)) return;

  int queued = 0;
  // Bytes still held by the tty are yet to go out through the endpoint, so it is not idle.
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued != 0) return;
  if (!requestListEmpty(c)) return;

  // The ioctl and the file read take time, so the registers are looked at again.
  if (!activeBulk(c) || armed(c) || pending(c)) return;
  // Recorded before the bit is cleared, so that restore can undo the mask from then on.
  masked_ = c;
  clearMaskBit(c);

  if (armed(c) || pending(c)) {
    // The endpoint became busy meanwhile: give the interrupt back.
    if (activeBulk(c)) setMaskBit(c);
    masked_ = 0;
  }
}
