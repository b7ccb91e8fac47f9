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
#include "remote/ControlSession.h"

class Node;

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
  static constexpr int kFreeLoginFailures = LoginThrottle::kFreeFailures;
  static constexpr int64_t kFirstLoginDelayUs = LoginThrottle::kFirstDelayUs;
  static constexpr int64_t kMaxLoginDelayUs = LoginThrottle::kMaxDelayUs;
  static constexpr int64_t kLoginBurstEndUs = LoginThrottle::kBurstEndUs;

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
  // it, and a right answer waits at most one delay behind each client of its count that was there before it.
  int64_t holdLoginAnswer(const std::string& request, ControlSession& session);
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
