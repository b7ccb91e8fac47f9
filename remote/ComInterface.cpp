// Framing and login of the remote protocol, and the "comTasks" loop over the command interfaces.
#include "remote/ComInterface.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "remote/Security.h"
#include "zuro/ChangeSource.h"
#include "zuro/ProcessStop.h"

namespace {

constexpr const char* TAG = "Com";

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kToken = "token ";
constexpr std::string_view kBrowse = "browse ";
constexpr std::string_view kRead = "read ";
constexpr std::string_view kWrite = "write ";
constexpr std::string_view kListWords[] = {"dwrite ", "dswap ", "dmove ", "dread "};
constexpr std::string_view kUpdateStart = "supd ";
constexpr std::string_view kUpdateData = "upd ";
constexpr std::string_view kListRead = "dread ";
// The reply to a command that would change the unit once the process has begun to stop.
constexpr const char* kStoppingReply = "error stopping\r\n";

// The word of a command line that changes the unit; empty for any other line.
std::string_view change_word(const std::string& line) {
  for (std::string_view word : {kWrite, kUpdateStart, kUpdateData}) {
    if (starts_with(line, word)) return word;
  }
  for (std::string_view word : kListWords) {
    if (word != kListRead && starts_with(line, word)) return word;
  }
  return {};
}

}  // namespace

ComInterface::ComInterface(Node* root)
    : root_(root), tree_(make_tree_commands(root)), commands_(tree_.get()), clock_(esp_timer_get_time) {
  Com::addIface(this);
}

ComInterface::~ComInterface() {
  Com::removeIface(this);
}

void ComInterface::serveWith(ControlCommands* commands) {
  commands_ = commands;
}

std::string ComInterface::processRequest(const std::string& request) {
  return processRequest(request, session_);
}

std::string ComInterface::processRequest(const std::string& request, ControlSession& session) {
  if (commands_ == nullptr) return "";
  // What the request changes is done in its client's name (the log of a factory reset says who asked).
  ChangeSourceScope source(session.source.empty() ? "the remote protocol" : session.source, session.sourceId,
                           session.connection);
  // Read once: a password set or cleared by this request applies from the next one.
  bool locked = Security::hasPassword();
  bool login_pending = locked;
  std::string reply;
  // A place in the count's order belongs to this request's answer alone.
  session.answerWaiting = 0;

  size_t pos = 0;
  int64_t worked = 0;
  while (!request.empty()) {
    if (reply.size() >= kReplyLimit || worked >= kWorkBudgetUs) {
      reply += kReplyLimitNotice;
      break;
    }
    size_t end = request.find("\r\n", pos);
    std::string line = request.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (login_pending) {
      if (starts_with(line, kToken)) locked = !checkLogin(session, line.substr(kToken.size()));
      session.token = Security::generateToken();
      reply += "token " + session.token + (locked ? " n\r\n" : " y\r\n");
      login_pending = false;
    }
    // Every line counts by the time it takes: a write of the password (a key derivation under the tree lock) or a
    // list read costs as much as a walk of the tree.
    int64_t start = clock_();
    if (runLine(line, locked, session, reply)) session.commandsRun++;
    worked += clock_() - start;
    if (end == std::string::npos) break;
    pos = end + 2;
    if (pos >= request.size()) break;  // a final CR LF ends the last line; it opens no empty one
  }

  if (reply.empty()) reply = "\r\n";
  return reply;
}

int64_t ComInterface::loginWaitUntil(const std::string& request, const ControlSession& session) const {
  const LoginThrottle& throttle = throttleOf(session);
  if (throttle.retryAt == 0 || !starts_with(request, kToken) || !Security::hasPassword()) return 0;
  return throttle.waitUntil(clock_());
}

int64_t ComInterface::holdLoginAnswer(const std::string& request, ControlSession& session) {
  LoginThrottle& throttle = throttleOf(session);
  if (throttle.retryAt == 0 || !starts_with(request, kToken) || !Security::hasPassword()) return 0;
  if (session.answerWaiting == 0) session.answerWaiting = ++throttle.order;
  return throttle.waitUntil(clock_());
}

bool ComInterface::checkLogin(ControlSession& session, const std::string& answer) {
  LoginThrottle& throttle = throttleOf(session);
  int64_t now = clock_();
  throttle.endBurstIfOver(now);
  if (now < throttle.retryAt) return false;  // handed in before its time: not checked
  session.lastChecked = ++throttle.order;
  if (Security::checkToken(session.token, answer)) {
    if (session.login == nullptr) {
      throttle.failures = 0;
      throttle.retryAt = 0;
    }
    session.loggedIn = true;
    session.answeredWrong = false;
    return true;
  }
  session.answeredWrong = true;
  // One line per burst, at its first wrong answer: a guessing client cannot flood the log.
  if (throttle.failures == 0) {
    qv_printf("W (%s): Wrong login answer; after %d wrong answers each further one is delayed\n", TAG,
              LoginThrottle::kFreeFailures);
  }
  throttle.noteWrong(now);
  return false;
}

bool ComInterface::runLine(const std::string& line, bool locked, ControlSession& session, std::string& reply) {
  std::string json;
  int64_t taken = 0;
  bool browse = starts_with(line, kBrowse);
  if (browse || starts_with(line, kRead)) {
    bool found = browse ? commands_->browse(line.substr(kBrowse.size()), &json, &taken)
                        : commands_->read(line.substr(kRead.size()), session.lastReadTime, &json, &taken);
    if (found) {
      reply += json;
      session.lastReadTime = taken;
    }
    return true;
  }
  if (locked) return false;  // everything below changes the unit
  const std::string_view changing = change_word(line);
  // Held while the change is made, so that the settings a stop saves hold every change acknowledged before it.
  std::optional<process_stop::Change> change;
  if (!changing.empty()) {
    change.emplace();
    if (!change->admitted()) {
      // The stop has begun and its save may already be done: nothing is changed, and the client is told so.
      if (changing == kWrite) reply += line.substr(kWrite.size()) + "\r\n";  // a write line is always echoed
      reply += kStoppingReply;
      return true;
    }
  }
  if (starts_with(line, kWrite)) {
    std::string argument = line.substr(kWrite.size());
    std::string refusal = commands_->write(argument, session.sound);
    reply += argument + "\r\n";
    // The echo stays as clients expect it; a write that could not be carried out whole is followed by the reason.
    if (!refusal.empty()) reply += "error " + refusal + "\r\n";
    return true;
  }
  for (std::string_view word : kListWords) {
    if (starts_with(line, word)) {
      reply += commands_->listCommand(line, line.substr(word.size()));
      return true;
    }
  }
  bool start = starts_with(line, kUpdateStart);
  if (!start && !starts_with(line, kUpdateData)) return false;
  std::string result = start ? commands_->updateStart(line.substr(kUpdateStart.size()))
                             : commands_->updateData(line.substr(kUpdateData.size()));
  noteUpload(session, start, result);
  reply += result;
  return true;
}

void ComInterface::noteUpload(ControlSession& session, bool start, const std::string& result) {
  // "supd " answers the piece size when it starts an upload; "upd " the running byte count; "0" is a refusal.
  const int64_t count = std::strtoll(result.c_str(), nullptr, 10);
  if (start ? count > 0 : count > session.uploadBytes) {
    session.uploadMoved = clock_();
    session.uploadBytes = start ? 0 : count;
  }
}

std::vector<ComInterface*> Com::ifaces;
bool Com::initialized = false;

void Com::addIface(ComInterface* iface) {
  if (iface == nullptr) return;
  if (std::find(ifaces.begin(), ifaces.end(), iface) == ifaces.end()) ifaces.push_back(iface);
}

void Com::removeIface(ComInterface* iface) {
  std::erase(ifaces, iface);
}

bool Com::initialize() {
  if (!initialized) {
    for (ComInterface* iface : ifaces) iface->initialize();
    initialized = true;
  }
  return true;
}

void Com::com_tasks(void* stop) {
  auto* stop_flag = static_cast<std::atomic<bool>*>(stop);
  initialize();
  while (stop_flag == nullptr || !stop_flag->load(std::memory_order_acquire)) {
    for (ComInterface* iface : ifaces) iface->tasks();
    vTaskDelay(kPassDelayUs);
  }
}
