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

// The login token and the last read time of one client: per interface for serial and Bluetooth, per client slot
// for TCP, so that one client never answers another's token or consumes another's changes.
struct ControlSession {
  ControlSession();
  // Starts over as a fresh client: a new random token, no read yet.
  void reset();

  std::string token;         // the last token issued to this client
  int64_t lastReadTime = 0;  // us, taken before the last successful "browse " or "read "
  uint64_t commandsRun = 0;  // lines that ran a command: tells a working client from one that only keeps alive
};

class ComInterface {
 public:
  // Once a reply holds this many bytes, or the request's "browse " and "read " lines have walked the tree for
  // kTreeWalkBudgetUs, the rest of the request is not run and the reply ends with kReplyLimitNotice: one request
  // (those two commands run even while locked) cannot make the unit build an unbounded reply or hold "comTasks"
  // and with it every other client. Far above any legitimate request: the whole tree as full JSON is about
  // 100 KB, a list chunk a few KB.
  static constexpr size_t kReplyLimit = size_t{1} << 20;
  static constexpr int64_t kTreeWalkBudgetUs = 250000;
  static constexpr const char* kReplyLimitNotice = "\r\nreply limit reached\r\n";

  // Online guessing of the password: the first kFreeLoginFailures wrong answers on a transport cost nothing; after
  // them each answer waits for kFirstLoginDelayUs, doubling with every further wrong one up to kMaxLoginDelayUs. A
  // right answer, or kLoginBurstEndUs without a wrong one, ends the burst.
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
  int64_t loginWaitUntil(const std::string& request) const;
  // Replaces the monotonic microsecond clock of the login delays.
  void setClockForTest(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  int64_t now() const { return clock_(); }

  ControlSession& session() { return session_; }

 protected:
  Node* root_;

 private:
  // Runs one command line; false when it names no command or is skipped while locked.
  // `walked` adds the time spent in "browse " and "read ".
  bool runLine(const std::string& line, bool locked, ControlSession& session, std::string& reply, int64_t& walked);

  // Unlocks when the answer is right and the transport is not waiting out a delay; counts the wrong ones.
  bool checkLogin(const std::string& token, const std::string& answer);

  std::unique_ptr<ControlCommands> tree_;
  ControlCommands* commands_ = nullptr;
  ControlSession session_;
  std::function<int64_t()> clock_;
  // Shared by every client of the transport: reconnecting does not start a burst afresh.
  int loginFailures_ = 0;
  int64_t lastLoginFailure_ = 0;
  int64_t loginRetryAt_ = 0;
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
