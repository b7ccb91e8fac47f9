/*
 * Exercises BleFraming in memory, in both directions. Incoming bytes are fed to receive() in
 * pieces of any size, and the messages they complete, or the framer's own error replies, come back
 * through two callbacks that Link records. Outgoing replies are cut by the static chunks(), which
 * asks a callback for the MTU.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "porting/port_log.h"
#include "remote/BleFraming.h"

namespace {

// Both callbacks capture this, so a Link must stay where it was built; a copy would still record
// into the original. The vectors are declared before framing so that they exist first and outlive
// it.
struct Link {
  std::vector<std::string> messages;
  std::vector<std::string> replies;
  BleFraming framing{[this](std::string m) { messages.push_back(std::move(m)); },
                     [this](std::string r) { replies.push_back(std::move(r)); }};

  void write(const std::string& bytes) {
    framing.receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

std::string with_nul(std::string s) {
  s.push_back('\0');
  return s;
}

TEST(BleFraming, RequestInTwentyByteWritesIsDeliveredWhenItsNulArrives) {
  Link link;
  std::string request = with_nul("get root\\app\\amp\\gain:{\"value\":1} " + std::string(70, 'x'));
  for (size_t i = 0; i < request.size(); i += 20) {
    // Checked before each write: the request is 105 bytes with its NUL, so five writes of 20
    // deliver nothing and the sixth, of 5 bytes, completes it.
    EXPECT_TRUE(link.messages.empty());
    link.write(request.substr(i, 20));
  }
  ASSERT_EQ(link.messages.size(), 1u);
  EXPECT_EQ(link.messages[0], request.substr(0, request.size() - 1));
  EXPECT_EQ(link.framing.held(), 0u);
}

TEST(BleFraming, OneWriteEndsOneMessageAndStartsTheNext) {
  Link link;
  link.write("ping");
  link.write(with_nul("-a") + with_nul("second") + "thi");
  // The first NUL completes "third"; the second ends a message with no bytes, which is still
  // delivered, as an empty string.
  link.write(with_nul("rd") + std::string(1, '\0'));
  EXPECT_EQ(link.messages, (std::vector<std::string>{"ping-a", "second", "third", ""}));
  EXPECT_TRUE(link.replies.empty());
}

TEST(BleFraming, OverlongMessageIsDiscardedAnsweredOnceAndTheNextOneWorks) {
  Link link;
  LogCapture log;
  std::string chunk(509, 'a');
  size_t sent = 0;
  while (sent < BleFraming::kMaxMessage + 1) {
    // The last piece is shortened so that the total is exactly one byte over the bound, with no
    // NUL sent yet.
    size_t n = std::min(chunk.size(), BleFraming::kMaxMessage + 1 - sent);
    link.write(chunk.substr(0, n));
    sent += n;
  }
  EXPECT_TRUE(link.framing.discarding());
  link.write(std::string(3000, 'b'));  // still discarded, not logged again
  // The error reply is held back until the NUL that ends the overlong message.
  EXPECT_TRUE(link.replies.empty());
  link.write(std::string(1, '\0') + with_nul("next"));
  EXPECT_EQ(link.replies, std::vector<std::string>{"error message_too_long\r\n"});
  EXPECT_EQ(link.messages, std::vector<std::string>{"next"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR (BLE): RX message too long, discarding until terminator"});
}

TEST(BleFraming, MessageOfExactlyTheBoundIsKept) {
  Link link;
  // The bound counts the message without its NUL.
  link.write(with_nul(std::string(BleFraming::kMaxMessage, 'z')));
  ASSERT_EQ(link.messages.size(), 1u);
  EXPECT_EQ(link.messages[0].size(), BleFraming::kMaxMessage);
  EXPECT_TRUE(link.replies.empty());
}

TEST(BleFraming, DisconnectDropsHalfAMessageAndAnOverflow) {
  Link link;
  link.write("stale half");
  link.framing.reset();
  link.write(with_nul("fresh"));
  link.write(std::string(BleFraming::kMaxMessage + 5, 'q'));
  // Without this reset the framer would still be discarding, and "after" would be swallowed up to
  // its NUL.
  link.framing.reset();
  link.write(with_nul("after"));
  EXPECT_EQ(link.messages, (std::vector<std::string>{"fresh", "after"}));
  EXPECT_TRUE(link.replies.empty());
}

// Reassembles what the notifications carry and checks every piece against the MTU it was cut for.
TEST(BleFraming, ChunksFitTheMtuAndCarryTheReplyAndOneNul) {
  struct Case {
    int mtu;
    size_t message;
    std::vector<size_t> sizes;
  } cases[] = {
      {23, 119, {120}},      // MTU raised to 128: 120-byte pieces; 119 + NUL fit one
      {128, 120, {120, 1}},  // one byte more: the NUL alone goes last
      {128, 121, {120, 2}},
      {185, 176, {177}},
      {185, 177, {177, 1}},
      {247, 1000, {239, 239, 239, 239, 45}},
      {517, 0, {1}},  // an empty reply is one NUL
      {517, 2000, {509, 509, 509, 474}},
  };
  for (const Case& c : cases) {
    std::string message;
    for (size_t i = 0; i < c.message; ++i) message.push_back(static_cast<char>('A' + i % 26));
    auto pieces = BleFraming::chunks(message, [&] { return c.mtu; });
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& p : pieces) {
      sizes.push_back(p.size());
      joined += p;
    }
    EXPECT_EQ(sizes, c.sizes) << "mtu " << c.mtu << " message " << c.message;
    EXPECT_EQ(joined, with_nul(message));
  }
}

TEST(BleFraming, ChunkingReadsTheMtuForEveryPiece) {
  std::vector<int> mtus = {128, 247, 60};
  size_t call = 0;
  // The index stops at the last entry, so later calls keep getting 60, which is raised to 128. The
  // 601 bytes, NUL included, split as 120 + 239 + 120 + 120 + 2.
  auto pieces = BleFraming::chunks(std::string(600, 'm'), [&] { return mtus[std::min(call++, mtus.size() - 1)]; });
  std::vector<size_t> sizes;
  for (const auto& p : pieces) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{120, 239, 120, 120, 2}));
}

}  // namespace
