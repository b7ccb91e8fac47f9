// The MIDI input: a UART at 31250 baud whose control changes, program changes and timing clocks go to the control
// mappings linked to this source; every byte read is written back to the same port (MIDI thru).
//
// Ownership: built once by the board start-up, registered with Control under its name, never destroyed.
// Threads: tasks() runs only on "controlLoop" (Control::tasks, every 10 ms); the port and the parser state are
// touched by no other thread. On the host the port is a pseudo-terminal (port_uart.h).
#pragma once

#include <cstdint>
#include <vector>

#include "zuro/Control.h"

class SourceMidi : public Source {
 public:
  static uint8_t MIDI_CLOCK_MESSAGE[1];
  static constexpr int kReadSize = 256;

  // The two integers are kept for the board code's sake; nothing reads them.
  SourceMidi(const char* name, const char* label, const char* path, int unused1, int unused2);
  ~SourceMidi() override;

  // Opens and configures the port; logs (once while it keeps failing) and leaves the source disabled when it cannot
  // be opened.
  void initialize();
  // One pass: sets the port up while it is not, else reads what arrived, sends the messages and echoes the bytes.
  void tasks() override;
  // The parser alone: feeds bytes as if read from the port (sends messages, echoes nothing).
  void parse(const uint8_t* bytes, int count);

  bool isEnabled() const { return enabled; }

 private:
  void parseByte(uint8_t b);

  int unused1;
  int unused2;
  const char* path;
  int port = -1;
  bool openFailureSaid = false;  // the port's failure to open is logged once, not at every pass
  int readSize = kReadSize;
  std::vector<uint8_t> buffer;
  uint8_t message[8] = {};
  int messageLength = 0;  // 0: no usable running status
  int messageKind = -1;   // bits 6..4 of the status byte
  int channel = -1;       // low four bits of the status byte
  bool enabled = false;
};
