// The standing of one client of the remote protocol: its login token, its place among the answers of its login
// count, and the upload it carries. Plain data and arithmetic, without sockets or threads: the command interfaces
// and the TCP slot rules (remote/SlotPolicy.h) both keep it.
#pragma once

#include <cstdint>
#include <string>

class NodePreset;

// What one client last did to the sound: the preset's count of recalls (NodePreset::recallCount) as of its last
// change of it (a write of a value the preset stores, or its own recall of a preset), and the link it was made on. A
// save of that client's stores nothing once another source recalled a preset after it (NodePreset::kRecalledMeanwhile):
// that recall dropped the change, and the sound playing is not the one the client made.
struct SoundSeen {
  const NodePreset* preset = nullptr;  // null: no change since reset()
  uint64_t link = 0;                   // the change's link (ControlSession::sourceId): a later link's client made none
  uint64_t recalls = 0;

  // Whether the client on `link` has changed the sound of `of`.
  bool changed(const NodePreset* of, uint64_t onLink) const {
    return preset != nullptr && preset == of && link == onLink;
  }
};

// The wrong login answers of one source of guesses: a transport, or on TCP one peer address (or the addresses
// beyond those counted apart, together).
//
// Online guessing of the password: the first kFreeFailures wrong answers of a count cost nothing; after them each
// answer waits for kFirstDelayUs, doubling with every further wrong one up to kMaxDelayUs. kBurstEndUs without a
// wrong one ends the burst.
struct LoginThrottle {
  static constexpr int kFreeFailures = 3;
  static constexpr int64_t kFirstDelayUs = 250000;
  static constexpr int64_t kMaxDelayUs = 4000000;
  static constexpr int64_t kBurstEndUs = 60000000;

  int failures = 0;
  int64_t lastFailure = 0;  // us
  int64_t retryAt = 0;      // us; no answer is checked before it (0: none waiting)
  // Numbers the answers of this count in the order they began to wait and were checked; kept when a burst ends.
  uint64_t order = 0;

  // The time before which no answer of this count is checked; 0 when one may be checked at `now`.
  int64_t waitUntil(int64_t now) const { return retryAt != 0 && now < retryAt ? retryAt : 0; }
  // Whether a burst of wrong answers is going on at `now`.
  bool inBurst(int64_t now) const { return failures > 0 && now - lastFailure <= kBurstEndUs; }
  // Forgets a burst that has ended.
  void endBurstIfOver(int64_t now) {
    if (failures > 0 && !inBurst(now)) {
      failures = 0;
      retryAt = 0;
    }
  }
  // Counts a wrong answer checked at `now`.
  void noteWrong(int64_t now);
};

// The login token and the last read time of one client, so that one client never answers another's token or
// consumes another's changes: per client slot for TCP, the interface's own for Bluetooth (begun afresh as each
// central goes). The serial cable's is the interface's too, and its clients, one after another, share its token and
// read mark.
struct ControlSession {
  ControlSession();
  // Starts over as a fresh client: a new random token, no read yet, no answer given, no upload carried, no change of
  // the sound, a link number of its own.
  void reset();

  std::string token;         // the last token issued to this client
  int64_t lastReadTime = 0;  // us, taken before the last successful "browse " or "read "
  uint64_t commandsRun = 0;  // lines that ran a command: tells a working client from one that only keeps alive
  // Where this client's wrong answers count; null: with the interface's own (kept by reset()).
  LoginThrottle* login = nullptr;
  // While this client's login answer waits for its count's time: when it began to wait, in the count's order
  // (0: none waits). The transport checks the waiting answers of one count one at a time (see answerComesBefore).
  uint64_t answerWaiting = 0;
  // The count's order of this client's last checked answer, or of when it joined the count (0: the start).
  uint64_t lastChecked = 0;
  bool loggedIn = false;       // a right answer has been given since the start
  bool answeredWrong = false;  // the last answer checked was wrong
  // The last "supd " or "upd " that moved the image upload on: when (us, 0: none) and the byte count it answered.
  int64_t uploadMoved = 0;
  int64_t uploadBytes = 0;
  // Who the client is in log lines of the changes it asks for ("TCP from 127.0.0.1", "the serial cable"); "" for
  // "the remote protocol". Set by the transport; kept by reset().
  std::string source;
  // The number of the client's link (change_source_id(): what a list transfer belongs to), new at reset(); the
  // transport says when the link ends (end_change_source).
  uint64_t sourceId = 0;
  // Whether the client's link is a TCP connection (change_source_on_connection()). Set by the transport; kept by
  // reset().
  bool connection = false;
  // The client's last change of the sound (none at reset(); one made on an earlier link of the transport's does not
  // count).
  SoundSeen sound;

  // Whether the waiting answer of `a` is checked before that of `b` (both of one count): the client checked (or
  // joined) least recently first, so a client that reconnects goes behind those already there.
  static bool answerComesBefore(const ControlSession& a, const ControlSession& b) {
    return a.lastChecked != b.lastChecked ? a.lastChecked < b.lastChecked : a.answerWaiting < b.answerWaiting;
  }
};
