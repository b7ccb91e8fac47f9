#include "ui/LCD.h"

#include "lv_qv.h"
#include "lvgl.h"
#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "zuro/DisplayPort.h"

void (*LCD::custom_splash)() = nullptr;
std::atomic<bool> LCD::ready{false};

namespace {
const DisplayPort::Backend kBackend{&LCD::flush, &LCD::clear};
constexpr const char* TAG = "Display";

// Whether the host's display image could not be written at its last save.
std::atomic<bool> g_snapshot_failing{false};

// A display image that cannot be written (a full disk) stays on the last frame written: said once, with the file
// and the reason, and once more when a frame is written again. Every changed frame is saved, so a line per frame
// would flood the log.
void snapshot_saved(const std::string& file, const std::string& error) {
  if (!error.empty()) {
    if (!g_snapshot_failing.exchange(true)) {
      qv_printf("ERROR (%s): cannot write the display image %s: %s; it keeps its last frame until it can be written\n",
                TAG, file.c_str(), error.c_str());
    }
  } else if (g_snapshot_failing.exchange(false)) {
    qv_printf("I (%s): the display image %s is written again\n", TAG, file.c_str());
  }
}
}  // namespace

void LCD::initialize() {
  DisplayPort::expect();
  lv_init();
  lvqv::set_snapshot_folder([] { return port::data_dir(); });
  lvqv::set_snapshot_listener(snapshot_saved);
  lv_display_t* display = lv_linux_fbdev_create();
  lv_linux_fbdev_set_file(display, "/dev/fb0");
  lv_display_set_offset(display, 0, 35);
  lv_display_set_resolution(display, 320, 170);
}

void LCD::set_custom_splash(void (*splash)()) {
  custom_splash = splash;
}

namespace {
// The default splash's text styles live as long as the process: the labels refer to them.
lv_style_t style_big;
lv_style_t style_small;
bool styles_ready = false;
}  // namespace

void LCD::splash() {
  if (custom_splash) {
    custom_splash();
  } else {
    lv_obj_t* screen = lv_screen_active();
    lv_obj_t* panel = lv_obj_create(screen);
    lv_obj_set_pos(panel, 0, 0);
    lv_obj_set_size(panel, 320, 170);
    lv_obj_set_style_pad_left(panel, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_top(panel, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_right(panel, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(panel, 0, LV_PART_MAIN);
    lv_obj_set_style_radius(panel, 0, LV_PART_MAIN);
    lv_obj_set_style_bg_color(panel, lv_color_hex(0x000000), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(panel, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(panel, LV_GRAD_DIR_VER, LV_PART_MAIN);
    lv_obj_set_style_bg_main_stop(panel, 0, LV_PART_MAIN);
    lv_obj_set_style_bg_grad_stop(panel, 0, LV_PART_MAIN);
    lv_obj_set_style_border_color(panel, lv_color_hex(0x000000), LV_PART_MAIN);
    lv_obj_set_style_border_width(panel, 7, LV_PART_MAIN);

    if (!styles_ready) {
      lv_style_init(&style_big);
      lv_style_set_text_font(&style_big, &lv_font_montserrat_48);
      lv_style_set_text_align(&style_big, LV_TEXT_ALIGN_CENTER);
      lv_style_init(&style_small);
      lv_style_set_text_font(&style_small, &lv_font_montserrat_14);
      lv_style_set_text_align(&style_small, LV_TEXT_ALIGN_CENTER);
      styles_ready = true;
    }
    lv_obj_t* title = lv_label_create(screen);
    lv_obj_add_style(title, &style_big, 0);
    lv_label_set_text(title, "QUOBE");
    lv_obj_align(title, LV_ALIGN_CENTER, 0, 0);
    lv_obj_set_style_text_color(title, lv_color_hex(0xFFFFFF), LV_PART_MAIN);

    lv_obj_t* sub = lv_label_create(screen);
    lv_obj_add_style(sub, &style_small, 0);
    lv_label_set_text(sub, "platform");
    lv_obj_align(sub, LV_ALIGN_CENTER, 48, 30);
    lv_obj_set_style_text_color(sub, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
  }
  lv_timer_handler();
  ready.store(true, std::memory_order_release);
  DisplayPort::setBackend(&kBackend);
  DisplayPort::setReady();
}

void LCD::flush() {
  lv_timer_handler();
}

void LCD::clear() {
  lv_obj_clean(lv_screen_active());
}

bool LCD::isReady() {
  return ready.load(std::memory_order_acquire);
}

void LCD::waitReady(unsigned min_us) {
  vTaskDelay(min_us);
  while (!isReady()) vTaskDelay(10000);
}

void LCD::resetForTest() {
  ready.store(false, std::memory_order_release);
  DisplayPort::resetForTest();
  custom_splash = nullptr;
  g_snapshot_failing.store(false);
}
