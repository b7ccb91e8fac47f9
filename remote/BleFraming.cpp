/*
 * Reassembles NUL-terminated requests from writes of any size and cuts replies into notifications.
 * Bytes collect in one fixed buffer, and index_ and overflow_ carry the state between receive
 * calls until a NUL hands the text on or reset drops it. The cutting in chunks uses none of that
 * state.
 */
#include "remote/BleFraming.h"

#include "porting/port_log.h"

namespace {
constexpr const char* TAG = "BLE";
}

BleFraming::BleFraming(Sink onMessage, Sink onReply)
    : on_message_(std::move(onMessage)), on_reply_(std::move(onReply)), buffer_(new char[kMaxMessage]) {}

void BleFraming::receive(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = static_cast<char>(data[i]);
    if (overflow_) {
      if (c != '\0') continue;
      overflow_ = false;
      index_ = 0;
      on_reply_(kTooLongReply);
      continue;
    }
    if (c != '\0') {
      // A message of exactly kMaxMessage bytes still passes; only a further byte before its NUL
      // overflows.
      if (index_ >= kMaxMessage) {
        overflow_ = true;
        qv_printf("ERROR (%s): RX message too long, discarding until terminator\n", TAG);
        continue;
      }
      buffer_[index_++] = c;
      continue;
    }
    on_message_(std::string(buffer_.get(), index_));
    index_ = 0;
  }
}

void BleFraming::reset() {
  index_ = 0;
  overflow_ = false;
}

std::vector<std::string> BleFraming::chunks(std::string_view message, const std::function<int()>& mtu) {
  std::vector<std::string> out;
  size_t total = message.size() + 1;  // the terminating NUL goes out too
  size_t offset = 0;
  for (;;) {
    // An MTU of 128 gives 120 bytes, so a 120-byte message has 121 to send: one piece of 120, then
    // the NUL alone.
    size_t piece = static_cast<size_t>(effectiveMtu(mtu()) - kMtuOverhead);
    size_t left = total - offset;
    if (left <= piece) {
      std::string last(message.substr(offset));
      last.push_back('\0');
      out.push_back(std::move(last));
      return out;
    }
    out.emplace_back(message.substr(offset, piece));
    offset += piece;
  }
}
