/*
 * Simulates the SPI device behind the bus calls. A descriptor is resolved to a path and the path
 * to a chain, whose transfer shifts the bytes under the chain's lock between two hooks. The file
 * front uses the first hook to sleep for the programmed clock and read input levels from a text
 * file, the second to count lit outputs and rewrite another text file. The bus lock covers just
 * the lookup, so a sleeping transfer blocks neither open nor attach.
 */
#include "zuro/driver/SpiSimBus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "porting/host/port_host.h"
#include "porting/port_files.h"
#include "porting/port_log.h"

namespace {

constexpr const char* TAG = "SpiSim";
constexpr const char* kInputsFile = "sim/spi/inputs";
// The outputs file, "sim/spi/outputs": its folder and its name.
constexpr const char* kOutputsFolder = "sim/spi";
constexpr const char* kOutputsName = "outputs";
constexpr const char* kOutputsTemporary = "outputs.tmp";
constexpr int kUnitChainBytes = 3;

const char* const kInputsTemplate =
    "# Input levels of the simulated shift-register chain: hexadecimal bytes, byte 0 first.\n"
    "# Input n is bit n mod 8 of byte n / 8. Edit and save; the program picks the change up within a few ms.\n"
    "00 00 00\n";

}  // namespace

// ---- ShiftRegisterChainSim ----

ShiftRegisterChainSim::ShiftRegisterChainSim(int bytes)
    : bytes_(bytes > 0 ? bytes : 1), inputs_(bytes_, 0), outputs_(bytes_, 0) {}

void ShiftRegisterChainSim::setInputs(const std::vector<uint8_t>& levels) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < bytes_; ++i) inputs_[i] = i < static_cast<int>(levels.size()) ? levels[i] : 0;
}

std::vector<uint8_t> ShiftRegisterChainSim::inputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputs_;
}

std::vector<uint8_t> ShiftRegisterChainSim::outputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

int ShiftRegisterChainSim::output(int n) const {
  if (n < 0 || n >= 8 * bytes_) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // In a 3-byte chain output 10 is bit 2 of outputs_[1], and output 0 is bit 0 of outputs_[2], the
  // byte sent last.
  return (outputs_[bytes_ - 1 - n / 8] >> (n % 8)) & 1;
}

std::vector<std::vector<uint8_t>> ShiftRegisterChainSim::takeFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + bytes_ <= log_.size(); at += bytes_) frames.emplace_back(&log_[at], &log_[at] + bytes_);
  log_.clear();
  return frames;
}

void ShiftRegisterChainSim::setFrameLogLimit(size_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_limit_ = frames;
  log_.clear();
}

uint64_t ShiftRegisterChainSim::frameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

uint8_t ShiftRegisterChainSim::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

uint32_t ShiftRegisterChainSim::lastSpeedHz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_hz_;
}

uint8_t ShiftRegisterChainSim::lastBitsPerWord() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bits_per_word_;
}

uint32_t ShiftRegisterChainSim::lastLength() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return length_;
}

void ShiftRegisterChainSim::failTransfers(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_ = fail;
}

void ShiftRegisterChainSim::setMode(uint8_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

int ShiftRegisterChainSim::transfer(spi_ioc_transfer* t) {
  if (t == nullptr || t->len == 0) {
    errno = EINVAL;
    return -1;
  }
  // Runs before the lock is taken: the file front sleeps here and calls setInputs, which would
  // deadlock on the same non-recursive mutex.
  beforeFrame(*t);
  // spidev carries buffer addresses as 64-bit integers. A zero tx_buf shifts in zeros, a zero
  // rx_buf discards the input levels.
  const auto* tx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(t->tx_buf));
  auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(t->rx_buf));
  const int len = static_cast<int>(t->len);
  std::vector<uint8_t> latched;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed transfer leaves the outputs, the recorded settings and the frame count as they were
    // and skips afterFrame, though beforeFrame has already run.
    if (fail_) {
      errno = EIO;
      return -1;
    }
    speed_hz_ = t->speed_hz;
    bits_per_word_ = t->bits_per_word;
    length_ = t->len;
    if (rx != nullptr) {
      for (int i = 0; i < len; ++i) rx[i] = i < bytes_ ? inputs_[i] : 0;
    }
    // The chain keeps the last bytes_ bytes shifted in; a shorter frame moves the older bytes along.
    for (int i = 0; i < len; ++i) {
      // A 3-byte chain holding 01 02 03 keeps 03 0a 0b after the 2-byte frame 0a 0b.
      outputs_.erase(outputs_.begin());
      outputs_.push_back(tx != nullptr ? tx[i] : 0);
    }
    ++frames_;
    if (log_limit_ > 0) {
      if (log_.size() / bytes_ >= log_limit_) log_.erase(log_.begin(), log_.begin() + bytes_);
      log_.insert(log_.end(), outputs_.begin(), outputs_.end());
    }
    latched = outputs_;
  }
  afterFrame(latched);
  return len;
}

// ---- ShiftRegisterFileSim ----

ShiftRegisterFileSim::ShiftRegisterFileSim(int bytes, bool paced)
    : ShiftRegisterChainSim(bytes), paced_(paced), on_counts_(8 * this->bytes(), 0) {
  // With the default limit the log would grow to 65536 frames, and from then on each transfer
  // would move its whole contents to drop the oldest.
  setFrameLogLimit(0);
}

// The caller's levels are replaced only when the whole text parses, so a bad token leaves them
// alone. Text without tokens succeeds with an empty list, which setInputs turns into all zeros.
bool ShiftRegisterFileSim::parseInputs(const std::string& text, std::vector<uint8_t>* levels) {
  std::vector<uint8_t> parsed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      std::string digits = word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0 ? word.substr(2) : word;
      // Rejects a bare 0x as well as three digits such as 100; 2a passes and becomes 2 * 16 + 10 =
      // 42.
      if (digits.empty() || digits.size() > 2) return false;
      unsigned value = 0;
      for (char c : digits) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
      }
      parsed.push_back(static_cast<uint8_t>(value));
    }
  }
  *levels = std::move(parsed);
  return true;
}

std::string ShiftRegisterFileSim::formatOutputs(const std::vector<uint8_t>& frame,
                                                const std::vector<uint32_t>& on_counts, uint32_t frames) {
  std::string text =
      "# Outputs of the simulated shift-register chain, rewritten by the running program.\n"
      "# frame: the last frame latched, in transmitted order. out n: its level in that frame and the share of\n"
      "# frames it was on since the previous write (a PWM output shows its duty here).\n"
      "frame";
  char line[64];
  for (uint8_t b : frame) {
    std::snprintf(line, sizeof line, " %02x", b);
    text += line;
  }
  text += "\n";
  const int count = static_cast<int>(frame.size()) * 8;
  for (int n = 0; n < count; ++n) {
    int level = (frame[frame.size() - 1 - n / 8] >> (n % 8)) & 1;
    uint32_t on = n < static_cast<int>(on_counts.size()) ? on_counts[n] : 0;
    // Rounded to the nearest percent: 2 frames of 3 give (200 + 1) / 3 = 67. The 100ull keeps the
    // product in 64 bits, and with no frames counted the level alone decides between 0 and 100.
    int share = frames > 0 ? static_cast<int>((on * 100ull + frames / 2) / frames) : level * 100;
    std::snprintf(line, sizeof line, "out %d %d %d%%\n", n, level, share);
    text += line;
  }
  return text;
}

void ShiftRegisterFileSim::beforeFrame(const spi_ioc_transfer& t) {
  // Sleeping comes first so that the file is looked at just before the levels are sampled, not
  // before a wait.
  if (paced_) pace(t);
  auto now = std::chrono::steady_clock::now();
  if (now >= next_poll_) {
    next_poll_ = now + std::chrono::milliseconds(kInputPollMs);
    pollInputs(now);
  }
}

void ShiftRegisterFileSim::afterFrame(const std::vector<uint8_t>& frame) {
  const int count = static_cast<int>(on_counts_.size());
  for (int n = 0; n < count && n / 8 < static_cast<int>(frame.size()); ++n) {
    on_counts_[n] += (frame[frame.size() - 1 - n / 8] >> (n % 8)) & 1;
  }
  ++counted_;
  auto now = std::chrono::steady_clock::now();
  if (now >= next_write_) writeOutputs(now, frame);
}

void ShiftRegisterFileSim::pollInputs(std::chrono::steady_clock::time_point) {
  const std::string file = port::host::sim_file(kInputsFile);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Both still at -1 means no inputs file has been seen in this run, so a template is offered. A
    // file deleted later leaves the levels as they are.
    if (input_stamp_ == -1 && input_size_ == -1) {
      port::host::write_sim_file(kInputsFile, kInputsTemplate);
      input_size_ = -2;  // written once per run; a person may delete it afterwards
    }
    return;
  }
  int64_t stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (stamp == input_stamp_ && static_cast<int64_t>(st.st_size) == input_size_) return;
  // Kept before the size check and the parse, so a file that fails either is not read again every
  // few milliseconds but only after its next change.
  input_stamp_ = stamp;
  input_size_ = static_cast<int64_t>(st.st_size);
  if (st.st_size > 4096) {
    qv_printf("W (%s): %s is too long, inputs unchanged\n", TAG, kInputsFile);
    return;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<uint8_t> levels;
  if (!parseInputs(text.str(), &levels)) {
    if (!input_warned_)
      qv_printf("W (%s): %s does not parse (hexadecimal bytes expected), inputs unchanged\n", TAG, kInputsFile);
    input_warned_ = true;
    return;
  }
  input_warned_ = false;
  setInputs(levels);
}

void ShiftRegisterFileSim::writeOutputs(std::chrono::steady_clock::time_point now, const std::vector<uint8_t>& frame) {
  // Looked at once per period whether it changed or not: formatting the text at every frame cost the thread
  // most of its time.
  next_write_ = now + std::chrono::milliseconds(kOutputWriteMs);
  std::string text = formatOutputs(frame, on_counts_, counted_);
  // Restarted even when the text is unchanged or the write fails below, so each share covers the
  // frames since the last formatting.
  std::fill(on_counts_.begin(), on_counts_.end(), 0);
  counted_ = 0;
  if (text == written_) return;
  // Whole or not at all: a reader never sees half a file. The temporary file is made new and renamed in the folder
  // opened once, the data folder's own (no link on the way followed), so neither the write nor the rename goes
  // through a link out of the data folder.
  std::string refused;
  const int folder = port::host::open_data_folder(kOutputsFolder, &refused);
  if (folder < 0) {
    // A standing refusal would otherwise be logged every 100 ms. Clearing it once the folder opens
    // lets the same refusal be reported again later.
    if (refused != outputs_refused_) {
      qv_printf("ERROR (%s): %s, where the chain's outputs file belongs: nothing is written there\n", TAG,
                refused.c_str());
    }
    outputs_refused_ = refused;
    return;
  }
  outputs_refused_.clear();
  const int fd = port::open_new_file(folder, kOutputsTemporary, 0644);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    // A write may take only part of the text, so the loop goes on from done; an interrupted call
    // is repeated, while another error or a zero return gives up.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The close stands left of && so that the descriptor is released even after a failed write.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::renameat(folder, kOutputsTemporary, folder, kOutputsName) == 0;
  if (!ok && fd >= 0) ::unlinkat(folder, kOutputsTemporary, 0);
  ::close(folder);
  if (!ok) return;
  // Set only after the rename, so a failed attempt is repeated in the next period even if the text
  // has not changed.
  written_ = std::move(text);
}

void ShiftRegisterFileSim::pace(const spi_ioc_transfer& t) {
  if (t.speed_hz == 0) return;
  // Three bytes at 1 MHz take 24 * 1000000000 / 1000000 = 24000 ns.
  const int64_t frame_ns = static_cast<int64_t>(t.len) * 8 * 1000000000ll / t.speed_hz;
  const auto now = std::chrono::steady_clock::now();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t until = pacer_.next(now_ns, frame_ns);
  if (until > now_ns) std::this_thread::sleep_until(now + std::chrono::nanoseconds(until - now_ns));
}

// ---- TransferPacer ----

int64_t TransferPacer::next(int64_t now, int64_t duration) {
  // How late the master is counts from the end of the stretch the last sleep covered, not from the end of its
  // first transfer: a thread that wakes a little late owes the transfers of the time it overslept and runs them
  // now. (Counted from the first transfer, a wake more than one transfer late threw the whole stretch away, and
  // on a busy computer the scan saw half its frames.)
  if (!started_ || now - std::max(due_, wake_) > kWakeNs) due_ = now;
  started_ = true;
  due_ += duration;
  // With 0.2 ms transfers starting at 0, the first sets due_ to 0.2 ms and sleeps until 5 ms.
  // Transfers 2 to 25 then return at once as due_ climbs to 5 ms, and the 26th, due at 5.2 ms,
  // sleeps until 10 ms: one sleep for 25 transfers.
  if (due_ <= now) return now;  // within the stretch that the last sleep covered, or owed since
  // This transfer ends in the future: sleep once for it and the transfers that follow it within kWakeNs.
  wake_ = duration >= kWakeNs ? due_ : due_ + (kWakeNs - duration);
  return wake_;
}

// ---- SpiSimBus ----

SpiSimBus& SpiSimBus::instance() {
  // Never deleted, so a thread still transferring while the process exits finds a live bus.
  static SpiSimBus* bus = [] {
    auto* b = new SpiSimBus();
    b->attach("/dev/spidev0.0", std::make_shared<ShiftRegisterFileSim>(kUnitChainBytes, true));
    return b;
  }();
  return *bus;
}

void SpiSimBus::attach(const std::string& path, std::shared_ptr<ShiftRegisterChainSim> chain) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Open descriptors hold the path, so they reach the new chain from their next call; a transfer
  // under way keeps the old one alive through its shared_ptr.
  chains_[path] = std::move(chain);
}

std::shared_ptr<ShiftRegisterChainSim> SpiSimBus::chain(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto h = handles_.find(fd);
  if (h == handles_.end()) {
    errno = EBADF;
    return nullptr;
  }
  auto c = chains_.find(h->second);
  if (c == chains_.end()) {
    errno = ENODEV;
    return nullptr;
  }
  return c->second;
}

int SpiSimBus::open(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path == nullptr || chains_.find(path) == chains_.end()) {
    errno = ENOENT;
    return -1;
  }
  // Numbers are not reused, so a descriptor used after close fails with EBADF instead of reaching
  // a device opened later.
  int fd = next_fd_++;
  handles_[fd] = path;
  return fd;
}

int SpiSimBus::writeMode(int fd, uint8_t mode) {
  auto c = chain(fd);
  if (!c) return -1;
  if (mode > 3) {
    errno = EINVAL;
    return -1;
  }
  c->setMode(mode);
  return 0;
}

int SpiSimBus::readMode(int fd, uint8_t* mode) {
  auto c = chain(fd);
  if (!c) return -1;
  *mode = c->mode();
  return 0;
}

int SpiSimBus::transfer(int fd, spi_ioc_transfer* t) {
  auto c = chain(fd);
  return c ? c->transfer(t) : -1;
}

int SpiSimBus::close(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the descriptor goes: the chain stays attached with its levels for the next open.
  if (handles_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}
