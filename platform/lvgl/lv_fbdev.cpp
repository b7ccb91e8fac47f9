// The frame-buffer display. On the unit each changed frame is copied into "/dev/fb0" at the display offset; in
// the host simulation the device is never opened and the frame is saved as display.png in the folder the user
// names (set_snapshot_folder).
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "lv_internal.h"
#include "lv_qv.h"

namespace lvqv::internal {
int32_t offset_x();
int32_t offset_y();
std::string& device_file();
}  // namespace lvqv::internal

namespace {

std::function<std::string()> g_snapshot_folder;
std::function<void(const std::string&, const std::string&)> g_snapshot_listener;

#ifdef QV_PLATFORM_TARGET
struct FbDevice {
  int fd = -1;
  uint8_t* mem = nullptr;
  size_t size = 0;
  uint32_t line = 0, bpp = 0, xres = 0, yres = 0;
};
FbDevice dev;

// Clips pixel by pixel, so a frame that is shifted or larger than the screen loses only the part
// outside. With an x offset of -10, columns 0 to 9 are skipped and column 10 lands at screen x 0.
void write_device(const uint16_t* frame, int w, int h) {
  if (!dev.mem) return;
  const int32_t ox = lvqv::internal::offset_x(), oy = lvqv::internal::offset_y();
  for (int y = 0; y < h; ++y) {
    const int64_t fy = y + oy;
    if (fy < 0 || fy >= static_cast<int64_t>(dev.yres)) continue;
    for (int x = 0; x < w; ++x) {
      const int64_t fx = x + ox;
      if (fx < 0 || fx >= static_cast<int64_t>(dev.xres)) continue;
      // Rows step by the driver's line length, not by xres times the pixel size, because a row may
      // end in padding.
      uint8_t* p = dev.mem + fy * dev.line + fx * (dev.bpp / 8);
      const uint16_t v = frame[static_cast<size_t>(y) * w + x];
      if (dev.bpp == 16) {
        std::memcpy(p, &v, 2);
      } else if (dev.bpp == 32) {
        // Each channel is stretched to 0..255 with alpha forced to 255: 0x8410 holds 16, 32, 16,
        // which become 131, 129, 131, giving 0xFF838183. Depths other than 16 and 32 write
        // nothing.
        const uint32_t c = 0xFF000000u | (((v >> 11) & 0x1F) * 255 / 31) << 16 | (((v >> 5) & 0x3F) * 255 / 63) << 8 |
                           (v & 0x1F) * 255 / 31;
        std::memcpy(p, &c, 4);
      }
    }
  }
}

void open_device(const std::string& file) {
  dev.fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (dev.fd < 0) return;
  fb_var_screeninfo var{};
  fb_fix_screeninfo fix{};
  if (ioctl(dev.fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(dev.fd, FBIOGET_FSCREENINFO, &fix) != 0) return;
  dev.line = fix.line_length;
  dev.bpp = var.bits_per_pixel;
  dev.xres = var.xres;
  dev.yres = var.yres;
  // Covers the whole virtual height, while write_device draws only within the visible yres rows.
  dev.size = static_cast<size_t>(fix.line_length) * var.yres_virtual;
  void* m = mmap(nullptr, dev.size, PROT_READ | PROT_WRITE, MAP_SHARED, dev.fd, 0);
  dev.mem = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  // Registered even if the mapping failed; write_device then returns at its null check.
  lvqv::set_frame_listener(write_device);
}
#endif

}  // namespace

lv_display_t* lv_linux_fbdev_create() {
  lv_display_t* d = lv_display_get_default();
#ifdef QV_PLATFORM_HOST
  lvqv::set_frame_listener([](const uint16_t*, int, int) {
    std::string folder = g_snapshot_folder ? g_snapshot_folder() : std::string();
    if (folder.empty()) return;
    const std::string file = folder + "/display.png";
    std::string error;
    // The listener takes an empty error as success, so a failed save must always carry some text.
    if (!lvqv::save_png(file, &error) && error.empty()) error = "not written";
    if (g_snapshot_listener) g_snapshot_listener(file, error);
  });
#endif
  return d;
}

void lvqv::set_snapshot_folder(std::function<std::string()> folder) {
  g_snapshot_folder = std::move(folder);
}

void lvqv::set_snapshot_listener(std::function<void(const std::string&, const std::string&)> listener) {
  g_snapshot_listener = std::move(listener);
}

// A null file is stored as an empty path. On the unit this call, not lv_linux_fbdev_create, maps
// the device and starts the copying of frames; on the host it only stores the path.
void lv_linux_fbdev_set_file(lv_display_t*, const char* file) {
  lvqv::internal::device_file() = file ? file : "";
#ifdef QV_PLATFORM_TARGET
  open_device(lvqv::internal::device_file());
#endif
}
