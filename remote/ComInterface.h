// Command interfaces: one per remote transport, all served by the "comTasks" thread.
//
// A transport collects one request, hands its text to processRequest and sends the reply back. The interfaces
// are created by main before "comTasks" starts and live for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/ControlCommands.h"

class Node;

// The wrong login answers of one source of guesses: a transport, or on TCP one peer address.
struct LoginThrottle {
  int failures = 0;
  int64_t lastFailure = 0;  // us
  int64_t retryAt = 0;      // us; no answer is checked before it (0: none waiting)
  // Numbers the answers of this count in the order they began to wait and were checked; kept when a burst ends.
  uint64_t order = 0;
};

// The login token and the last read time of one client: per interface for serial and Bluetooth, per client slot
// for TCP, so that one client never answers another's token or consumes another's changes.
struct ControlSession {
  ControlSession();
  // Starts over as a fresh client: a new random token, no read yet, no answer given, no upload carried.
  void reset();

  std::string token;         // the last token issued to this client
  int64_t lastReadTime = 0;  // us, taken before the last successful "browse " or "read "
  uint64_t commandsRun = 0;  // lines that ran a command: tells a working client from one that only keeps alive
  // Where this client's wrong answers count; null: with the interface's own (kept by reset()).
  LoginThrottle* login = nullptr;
  // While this client's login answer waits for its count's time: when it began to wait, in the count's order
  // (0: none waits). The transport checks the waiting answers of one count one at a time (see holdLoginAnswer).
  uint64_t answerWaiting = 0;
  // The count's order of this client's last checked answer (0: none checked yet).
  uint64_t lastChecked = 0;
  bool loggedIn = false;       // a right answer has been given since the start
  bool answeredWrong = false;  // the last answer checked was wrong
  // The last "supd " or "upd " that moved the image upload on: when (us, 0: none) and the byte count it answered.
  int64_t uploadMoved = 0;
  int64_t uploadBytes = 0;
};

class ComInterface {
 public:
  // Once a reply holds this many bytes, or the request's lines have taken kWorkBudgetUs together, the rest of
  // the request is not run and the reply ends with kReplyLimitNotice: one request cannot make the unit build an
  // unbounded reply or hold "comTasks", and with it every other client and transport. A line that has started
  // always finishes, so a list chunk or an image piece is never cut. Far above any legitimate request: the whole
  // tree as full JSON is about 100 KB, a list chunk a few KB.
  static constexpr size_t kReplyLimit = size_t{1} << 20;
  static constexpr int64_t kWorkBudgetUs = 250000;
  static constexpr const char* kReplyLimitNotice = "\r\nreply limit reached\r\n";

  // Online guessing of the password: the first kFreeLoginFailures wrong answers from a source (the transport, or
  // the session's LoginThrottle) cost nothing; after them each answer waits for kFirstLoginDelayUs, doubling with
  // every further wrong one up to kMaxLoginDelayUs. kLoginBurstEndUs without a wrong one ends the burst, and so
  // does a right answer on the interface's own count, which has one client at a time; a count that several
  // clients share (a session's own LoginThrottle) keeps its burst, or one client's right logins would make
  // another's guesses free again.
  static constexpr int kFreeLoginFailures = 3;
  static constexpr int64_t kFirstLoginDelayUs = 250000;
  static constexpr int64_t kMaxLoginDelayUs = 4000000;
  static constexpr int64_t kLoginBurstEndUs = 60000000;

  explicit ComInterface(Node* root);
  virtual ~ComInterface();
  ComInterface(const ComInterface&) = delete;
  ComInterface& operator=(const ComInterface&) = delete;

  // One-time start of the transport, on "comTasks" before the first tasks().
  virtual void initialize() {}
  // One non-blocking service pass of the transport, on "comTasks".
  virtual void tasks() {}

  // The reply to one request (its text without the delimiting NUL), with the interface's own session.
  std::string processRequest(const std::string& request);
  // The same with the session of one client of the transport.
  std::string processRequest(const std::string& request, ControlSession& session);

  // Replaces what the command lines reach; the object stays the caller's and must outlive the interface.
  void serveWith(ControlCommands* commands);

  // The time (us) before which the login answer that opens `request` is not taken; 0 when the request can run now.
  // A transport holds such a request and hands it in again once the time has come (it never sleeps on "comTasks");
  // one handed in early is refused without being checked.
  int64_t loginWaitUntil(const std::string& request) const { return loginWaitUntil(request, session_); }
  int64_t loginWaitUntil(const std::string& request, const ControlSession& session) const;
  // The same for a transport that holds the answers of several clients of one count: an answer that must wait is
  // numbered in the count's order when it first waits (ControlSession::answerWaiting). Once the count's time has
  // come, the transport hands in one waiting answer of the count at a time, the one whose client was checked
  // least recently first (see answerComesBefore): the count gets one check per delay however many clients share
  // it, and a right answer waits at most one delay behind one guessing client.
  int64_t holdLoginAnswer(const std::string& request, ControlSession& session);
  // Whether the waiting answer of `a` is checked before that of `b` (both of one count).
  static bool answerComesBefore(const ControlSession& a, const ControlSession& b) {
    return a.lastChecked != b.lastChecked ? a.lastChecked < b.lastChecked : a.answerWaiting < b.answerWaiting;
  }
  // Replaces the monotonic microsecond clock of the login delays.
  void setClockForTest(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  int64_t now() const { return clock_(); }

  ControlSession& session() { return session_; }

 protected:
  Node* root_;

 private:
  // Runs one command line; false when it names no command or is skipped while locked.
  bool runLine(const std::string& line, bool locked, ControlSession& session, std::string& reply);

  // Unlocks when the answer is right and the session's source is not waiting out a delay; counts the wrong ones.
  bool checkLogin(ControlSession& session, const std::string& answer);
  // Notes in the session whether an upload command's `result` moved the image upload on.
  void noteUpload(ControlSession& session, bool start, const std::string& result);
  LoginThrottle& throttleOf(const ControlSession& session) {
    return session.login != nullptr ? *session.login : login_;
  }
  const LoginThrottle& throttleOf(const ControlSession& session) const {
    return session.login != nullptr ? *session.login : login_;
  }

  std::unique_ptr<ControlCommands> tree_;
  ControlCommands* commands_ = nullptr;
  ControlSession session_;
  std::function<int64_t()> clock_;
  // Shared by every client of the transport that has no throttle of its own: reconnecting does not start a
  // burst afresh.
  LoginThrottle login_;
};

// The registry of command interfaces and the "comTasks" thread that serves them.
class Com {
 public:
  // Body of "comTasks": initialises every interface once, then serves each of them, one pass every 20 ms.
  // `stop` may point to a std::atomic<bool> that ends the loop when set (null: for ever, as on the unit).
  static void com_tasks(void* stop);
  // The first phase of com_tasks on the calling thread; returns true.
  static bool initialize();
  // Appends a non-null interface that is not yet listed.
  static void addIface(ComInterface* iface);
  // Removes an interface that is being destroyed (the unit never destroys one).
  static void removeIface(ComInterface* iface);

  static std::vector<ComInterface*> ifaces;
  static bool initialized;

  static constexpr int kPassDelayUs = 20000;
};
