// Message framing of the Bluetooth LE link. A client writes a request and one NUL to the RX characteristic in
// as many writes as it likes; the unit answers with the reply and one NUL as notifications of the TX
// characteristic, each at most MTU - 8 bytes.
//
// Threads: `receive` and `reset` run on "nimble_tasks" (the link's GLib loop), which owns the reassembly state;
// `chunks` is a pure function that "comTasks" calls when it sends a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class BleFraming {
 public:
  // Longest message held; a longer one is discarded up to its NUL and answered with kTooLongReply.
  static constexpr size_t kMaxMessage = 65536;
  // The smallest ATT MTU the link assumes, and what a notification's payload loses to headers.
  static constexpr int kMinMtu = 128;
  static constexpr int kMtuOverhead = 8;
  static constexpr const char* kTooLongReply = "error message_too_long\r\n";

  using Sink = std::function<void(std::string)>;

  // `onMessage` takes each complete request (without its NUL; possibly empty), `onReply` each answer the link
  // sends by itself (the too-long error). Both run on the caller of `receive`.
  BleFraming(Sink onMessage, Sink onReply);

  // The bytes of one write to the RX characteristic, in order; a write may end one message and start the next.
  void receive(const uint8_t* data, size_t length);
  // The central went away: the part of a message received so far is dropped.
  void reset();

  size_t held() const { return index_; }
  bool discarding() const { return overflow_; }

  // A reported MTU as the link uses it (never below kMinMtu).
  static int effectiveMtu(int reported) { return reported < kMinMtu ? kMinMtu : reported; }
  // The notifications for one reply: the message and its NUL cut into pieces of effectiveMtu(mtu()) - 8 bytes,
  // the MTU read afresh for every piece; the last piece holds the rest, NUL included, and is never empty.
  static std::vector<std::string> chunks(std::string_view message, const std::function<int()>& mtu);

 private:
  Sink on_message_;
  Sink on_reply_;
  std::unique_ptr<char[]> buffer_;
  size_t index_ = 0;
  bool overflow_ = false;
};
