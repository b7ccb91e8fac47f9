/*
 * Turns the light's settings into three PWM duties on each pass. The setters change atomics, the
 * stored node or the two texts under a lock; tasksAt() gathers them and lets later sources
 * override earlier ones: stored colour, OFF, temporary colour, clip blink. initialize() must come
 * first, since it creates the colour node and registers tasks(); until then the pass and
 * forceColor() return at once.
 */
#include "app/Light.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "audio/AudioProcessor.h"
#include "porting/esp_port.h"
#include "zuro/BoardServices.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/driver/IOArray.h"

namespace {

constexpr const char* kFactoryColor = "FF8A00";
constexpr int kClipColor = 0xFF0000;
constexpr size_t kColorLength = 6;

std::atomic<bool> initialized{false};
std::atomic<bool> enabled{true};
std::atomic<NodeItem*> color{nullptr};
std::atomic<NodeEnum*> status{nullptr};
std::atomic<int> rgb{0};

std::mutex texts;  // defaultColor, tempColor
std::string defaultColor = kFactoryColor;
std::string tempColor;

// "eventTasks" only.
bool blinkStarted = false;
int64_t blinkTime = 0;
bool blinkLit = true;

// Parsing stops at the first character that is not a hexadecimal digit; a text that starts with
// none gives 0, which is black.
int hex_color(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 16));
}

}  // namespace

void Light::initialize(Node* parent) {
  if (initialized.load(std::memory_order_acquire)) return;
  std::string start;
  {
    std::lock_guard<std::mutex> lock(texts);
    start = defaultColor;
  }
  auto* node = new NodeItem(parent, "color", "Color", start, "color");
  Storage::addItem(node);
  color.store(node, std::memory_order_release);
  // Set after the colour pointer, so a thread that sees true here also finds a non-null node.
  initialized.store(true, std::memory_order_release);
  BoardServices::set(BoardService::Light, &Light::tasks);
}

void Light::setStatus(NodeEnum* node) {
  status.store(node, std::memory_order_release);
}

void Light::enable() {
  enabled.store(true, std::memory_order_relaxed);
}

// tasksAt() then returns before writing, so the light leaves its outputs and getRgb() at their
// last values instead of going dark.
void Light::disable() {
  enabled.store(false, std::memory_order_relaxed);
}

void Light::setDefaultColor(std::string text) {
  std::lock_guard<std::mutex> lock(texts);
  defaultColor = std::move(text);
}

void Light::forceColor(std::string text) {
  if (!initialized.load(std::memory_order_acquire)) return;
  color.load(std::memory_order_acquire)->setValue(text);
  std::lock_guard<std::mutex> lock(texts);
  tempColor.clear();
}

void Light::setTempColor(std::string text) {
  std::lock_guard<std::mutex> lock(texts);
  if (text.size() == kColorLength) {
    tempColor = std::move(text);
  } else {
    tempColor.clear();
  }
}

void Light::tasks() {
  tasksAt(esp_timer_get_time());
}

void Light::tasksAt(int64_t now) {
  if (!initialized.load(std::memory_order_acquire) || !enabled.load(std::memory_order_relaxed)) return;

  int shown = hex_color(color.load(std::memory_order_acquire)->getValue());
  NodeEnum* off = status.load(std::memory_order_acquire);
  if (off != nullptr && off->isValue("OFF")) shown = 0;
  {
    std::lock_guard<std::mutex> lock(texts);
    // Applied after the OFF test, so a temporary colour shows even while the status is OFF.
    if (tempColor.size() == kColorLength) shown = hex_color(tempColor);
  }
  rgb.store(shown, std::memory_order_relaxed);

  // The blink phase runs whether or not the audio clips. A flip needs more than 200000 us: with
  // passes exactly 10 ms apart it comes at 210 ms, not at 200.
  if (!blinkStarted) {
    blinkStarted = true;
    blinkTime = now;
  } else if (now - blinkTime > kBlinkUs) {
    blinkTime = now;
    blinkLit = !blinkLit;
  }
  if (AudioProcessor::saturation()) shown = blinkLit ? kClipColor : 0;

  const int red = (shown >> 16) & 0xFF;
  const int green = (shown >> 8) & 0xFF;
  const int blue = shown & 0xFF;
  // With a depth of 1024, FF8A00 gives red 255 * 1024 / 512 = 510 and green 138 * 1024 / 1024 =
  // 138; the integer divisions drop fractions.
  const int depth = IOArray::get_max_pwm();
  IOArray::set_bit(kRedOutput, 1);
  IOArray::set_bit(kGreenOutput, 1);
  IOArray::set_bit(kBlueOutput, 1);
  // Red gets twice the duty of green and blue for the same byte value.
  IOArray::set_pwm(kRedOutput, red * depth / 512);
  IOArray::set_pwm(kGreenOutput, green * depth / 1024);
  IOArray::set_pwm(kBlueOutput, blue * depth / 1024);
}

int Light::getRgb() {
  return rgb.load(std::memory_order_relaxed);
}

void Light::resetForTest() {
  BoardServices::set(BoardService::Light, nullptr);
  initialized.store(false, std::memory_order_relaxed);
  enabled.store(true, std::memory_order_relaxed);
  delete color.exchange(nullptr);
  status.store(nullptr, std::memory_order_relaxed);
  rgb.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(texts);
    defaultColor = kFactoryColor;
    tempColor.clear();
  }
  blinkStarted = false;
  blinkTime = 0;
  blinkLit = true;
}
