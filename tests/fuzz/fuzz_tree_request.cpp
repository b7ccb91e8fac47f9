// Fuzzes whole requests against a small parameter tree: framing, login, node paths and the node JSON lines of
// "write " (numbers, enums, texts, the routing grid, the password node), "browse " and "read ". The first byte
// chooses whether a password is set (bit 0) and, with one set, whether the request comes from a logged-in client
// (bit 1), so that writes run while a password is stored.
//
// Besides sanitizer findings, the target stops when a reply shows the stored password anywhere but in the echo of
// the client's own "write " lines, or a log line shows it or its login key. The password is one of a few made at
// start, never from the input, and every text node is reset before each input, so a value an earlier input left
// in a text node (folders are writable items too) cannot look like it. Every text a request left in a node must come
// out of its JSON lines as one well-formed string (no key added, valid UTF-8) and read back unchanged through the
// protocol's own line parser. The routing grid's lines must be JSON too, its cell texts without control
// characters and no longer than a cell takes, and its value line must set an equal grid.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/UpdateHooks.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "remote/ComInterface.h"
#include "remote/LoginPassword.h"
#include "remote/Security.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeRouter.h"
#include "zuro/TreeAnchors.h"
#include "zuro/Utils.h"

namespace {

struct Tree {
  Tree() {
    // A data folder of its own, and no launcher child when "supd " reaches the update.
    char folder[] = "/tmp/qv-fuzz-XXXXXX";
    if (mkdtemp(folder) != nullptr) port::set_data_dir(folder);
    setenv("APP_CALLED", "1", 1);
    tree_anchors::publish(&root, &app, &sys);
    install_image_upload_hook();
    Security::initializeWith([this] { return pwd.toString(); }, "02:51:56:00:00:01");
  }
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeItem app{&root, "app", "App", "", "vfolder"};
  NodeItem sys{&root, "sys", "System", "", "vfolder"};
  NodeItem name{&sys, "_name", "Name", "unit", "system"};
  LoginPassword pwd{&sys};
  NodeFloat gain{&app, "gain", "Gain", -60.0f, 12.0f, 0.0f, "dB", 0.5f, false, 1};
  NodeFloat steps{&app, "steps", "Steps", 0.0f, 8.0f, 2.0f, "", 0.5f, false, 0, true};
  NodeEnum mode{&app, "mode", "Mode", {"one", "two", "three"}, "two"};
  NodeItem label{&app, "label", "Label", "abc", "string"};
  NodeItem copy{&app, "copy", "Copy", "", "string"};
  NodeRouter grid{&app, "router", "router", 1, 5};
  NodeRouter gridCopy{&sys, "grid_copy", "router", 1, 5};
};

// Stops when the JSON lines of a text node do not carry its text faithfully.
void check_text_round_trip(Tree& tree, NodeItem& item) {
  const std::string text = item.getValue();
  for (DescriptionLevel level : {DESC_VALUE, DESC_FULL}) {
    std::string line = item.getJSON(level);
    nlohmann::json body = nlohmann::json::parse(line.substr(line.find(":{") + 1), nullptr, false);
    // No text that is not UTF-8 gets into a node, so a standard reader takes every line.
    if (body.is_discarded() || body["value"] != text || body.size() != (level == DESC_VALUE ? 1u : 5u)) std::abort();
  }
  tree.copy.setValue("\x01unset");
  std::string line = item.getJSON(DESC_VALUE);
  line.replace(0, line.find(":{"), tree.copy.getPath());
  tree.root.parseJSON(line);
  if (tree.copy.getValue() != text) std::abort();
}

// Stops when the grid's JSON lines are not JSON, hold a cell a grid text may not set, or do not set the same grid.
void check_grid(Tree& tree) {
  for (DescriptionLevel level : {DESC_VALUE, DESC_FULL}) {
    std::string line = tree.grid.getJSON(level);
    nlohmann::json body = nlohmann::json::parse(line.substr(line.find(":{") + 1), nullptr, false);
    if (body.is_discarded() || !body["value"].is_array()) std::abort();
    for (const auto& row : body["value"]) {
      for (size_t i = 0; i < row.size(); i += 2) {
        if (!row[i].is_string()) std::abort();
        const std::string cell = row[i].get<std::string>();
        if (cell.size() > NodeRouter::kCellMax || has_control_character(cell)) std::abort();
      }
    }
  }
  tree.gridCopy.clear();
  std::string line = tree.grid.getJSON(DESC_VALUE);
  line.replace(0, line.find(":{"), tree.gridCopy.getPath());
  tree.root.parseJSON(line);
  if (tree.gridCopy.toString() != tree.grid.toString()) std::abort();
}

// The reply without the echo of each "write " line of the request (the client's own text).
std::string without_write_echoes(const std::string& request, std::string reply) {
  size_t pos = 0;
  while (pos <= request.size()) {
    size_t end = request.find("\r\n", pos);
    std::string line = request.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.rfind("write ", 0) == 0) {
      std::string echo = line.substr(6) + "\r\n";
      size_t at = reply.find(echo);
      if (at != std::string::npos) reply.erase(at, echo.size());
    }
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  static ComInterface iface(&tree.root);
  static ControlSession session;
  static unsigned inputs = 0;
  // Deriving a login key takes tens of milliseconds: the passwords and their records are made once.
  struct Login {
    std::string secret, record, key;
  };
  static const std::vector<Login> logins = [] {
    std::vector<Login> made;
    for (int i = 0; i < 8; i++) {
      Login login{"Pw" + Security::generateHash(std::to_string(i)), "", ""};
      login.record = Security::makeRecord(login.secret);
      std::string salt;
      Security::parseRecord(login.record, &salt, &login.key);
      made.push_back(login);
    }
    return made;
  }();
  // Every answer is taken at once: the delays after wrong answers would otherwise keep logged-in inputs out.
  static int64_t clock = 0;
  static bool ready = [] {
    iface.setClockForTest([] { return clock += ComInterface::kMaxLoginDelayUs + 1; });
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  // Every input starts from the same values, with one of the passwords.
  const Login& login = logins[++inputs % logins.size()];
  const std::string& secret = login.secret;
  tree.pwd.NodeItem::setValue((data[0] & 1) ? login.record : "");
  for (NodeItem* item : {&tree.root, &tree.app, &tree.sys, &tree.copy}) item->setValue("");
  tree.label.setValue("abc");
  tree.grid.clear();
  std::string request(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 3) == 3) request = "token " + Security::generateHash(login.key + session.token) + "\r\n" + request;
  LogCapture log;  // also keeps the update's refusals off the fuzzer's output
  std::string reply = iface.processRequest(request, session);
  if (reply.empty()) std::abort();
  // Nothing that reaches a node may leave it outside its range.
  float g = tree.gain.getValue();
  if (!(g >= -60.0f && g <= 12.0f)) std::abort();
  // No reply form but the echo of the client's own write lines, and no log line, shows the password or its key.
  for (const std::string& hidden : {secret, login.key}) {
    if ((data[0] & 1) && request.find(hidden) == std::string::npos &&
        (without_write_echoes(request, reply).find(hidden) != std::string::npos || log.contains(hidden))) {
      std::abort();
    }
  }
  for (NodeItem* item : {&tree.root, &tree.app, &tree.sys, &tree.label}) check_text_round_trip(tree, *item);
  check_grid(tree);
  return 0;
}
