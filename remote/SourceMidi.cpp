#include "remote/SourceMidi.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>

#include "porting/port_log.h"
#include "porting/port_uart.h"
#include "zuro/ProcessStop.h"

namespace {
constexpr const char* TAG = "SourceMidi";
constexpr unsigned kMidiBaud = 31250;
constexpr int kKindControlChange = 3;
constexpr int kKindProgramChange = 4;
constexpr int kMaxAssembled = 5;  // data bytes are appended only while the message holds 1..5 bytes
std::once_flag g_hook_added;
}  // namespace

uint8_t SourceMidi::MIDI_CLOCK_MESSAGE[1] = {0xF8};

SourceMidi::SourceMidi(const char* name, const char* label, const char* path_, int unused1_, int unused2_)
    : Source(name, label), unused1(unused1_), unused2(unused2_), path(path_), buffer(kReadSize) {
  // The link the host makes for the port goes with the run: a link left behind would name a terminal that the
  // next program given its number holds.
  std::call_once(g_hook_added, [] { process_stop::addHook(port::uart_remove_links); });
}

SourceMidi::~SourceMidi() {
  port::uart_close(port);
}

void SourceMidi::initialize() {
  port = port::uart_open(path);
  if (port < 0) {
    // Tried again at every pass (each 10 ms): said once, until the port opens.
    if (!openFailureSaid) qv_printf("ERROR (%s): Error in opening %s\n", TAG, path);
    openFailureSaid = true;
    return;
  }
  openFailureSaid = false;
  int lines = 0;
  ioctl(port, TIOCMGET, &lines);
  lines &= ~(TIOCM_DTR | TIOCM_RTS | TIOCM_CTS);
  ioctl(port, TIOCMSET, &lines);

  struct termios2 tio {};
  ioctl(port, TCGETS2, &tio);
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= BOTHER | CS8 | CREAD | CLOCAL;
  tio.c_cc[VTIME] = 0;
  tio.c_cc[VMIN] = 0;
  tio.c_ispeed = kMidiBaud;
  tio.c_ospeed = kMidiBaud;
  ioctl(port, TCSETS2, &tio);

  struct termios2 actual {};
  ioctl(port, TCGETS2, &actual);
  qv_printf("I (%s): Actual baud rate: %d baud\n", TAG, static_cast<int>(actual.c_ospeed));
  qv_printf("I (%s): %s - load complete\n", TAG, path);
  qv_printf("I (%s): Driver install done\n", TAG);
  enabled = true;
}

void SourceMidi::tasks() {
  if (!enabled) {
    initialize();
    return;
  }
  ssize_t n = read(port, buffer.data(), static_cast<size_t>(readSize));
  if (n <= 0) return;
  parse(buffer.data(), static_cast<int>(n));
  // MIDI thru: everything read goes back out unchanged, dropped bytes included.
  [[maybe_unused]] ssize_t written = write(port, buffer.data(), static_cast<size_t>(n));
}

void SourceMidi::parse(const uint8_t* bytes, int count) {
  for (int i = 0; i < count; i++) parseByte(bytes[i]);
}

void SourceMidi::parseByte(uint8_t b) {
  if (b == 0xF8) {
    send(MIDI_CLOCK_MESSAGE, 1);  // real time: the message being assembled is left as it is
    return;
  }
  if (b > 0xF8) return;  // other real-time bytes
  if (b >= 0x80) {
    messageLength = 0;
    messageKind = -1;
    if (b <= 0xEF) {
      messageKind = (b >> 4) & 7;
      channel = b & 0x0F;
      if (messageKind == kKindControlChange || messageKind == kKindProgramChange) {
        message[0] = b;
        messageLength = 1;
      }
    } else {
      channel = -1;  // system common and exclusive cancel the running status
    }
    return;
  }
  if (messageLength < 1 || messageLength > kMaxAssembled) return;
  message[messageLength++] = b;
  if ((messageKind == kKindControlChange && messageLength == 3) ||
      (messageKind == kKindProgramChange && messageLength == 2)) {
    send(message, messageLength);
    messageLength = 1;  // running status: further data bytes reuse the status
  }
}
