// The protocol's commands over the parameter tree. Runs on "comTasks"; every node operation takes the tree lock.
#include <initializer_list>
#include <string_view>

#include "porting/port_log.h"
#include "remote/ControlCommands.h"
#include "zuro/Node.h"
#include "zuro/NodeList.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {

constexpr const char* TAG = "Tree";

ImageUpload g_upload;

// The argument of a command line with a JSON body (PATH:{...}) in the unit's own byte form, as its readers take
// it: a body written as JSON allows (whitespace between tokens, members in another order) is put in that form
// with the members of `order` first; a body that is no JSON but begins as the unit's own form does
// (PATH:{"value": or PATH:{"index":) is taken as it stands, as before (an older text may hold a bare double
// quote). False for a body that is neither: the line is not read.
bool own_form(const std::string& argument, std::initializer_list<std::string_view> order, std::string* line) {
  if (json_line_compact(argument, order, line)) return true;
  const size_t colon = argument.find(':');
  const std::string opening = "{\"" + std::string(*order.begin()) + "\":";
  if (colon == std::string::npos || argument.compare(colon + 1, opening.size(), opening) != 0) return false;
  *line = argument;
  return true;
}

// Logged by its path only: what follows may be a secret (a password written in a body that could not be read).
void log_not_read(std::string_view word, const std::string& argument) {
  const std::string path = argument.substr(0, argument.find(':'));
  qv_printf("ERROR (%s): %.*sline not carried out: its body is neither JSON nor the unit's own form (path %s)\n", TAG,
            static_cast<int>(word.size()), word.data(), printable_text(path, 120).c_str());
}

class TreeCommands : public ControlCommands {
 public:
  explicit TreeCommands(Node* root) : root_(root) {}

  bool browse(const std::string& path, std::string* json, int64_t* taken) override {
    Node* node = root_->pathToNode(path);
    if (node == nullptr) return false;
    // Taken before the JSON is built: a change made meanwhile is reported by the next "read " as well.
    *taken = tree_time_now();
    *json = node->getJSON(DESC_FULL, true);
    return true;
  }

  bool read(const std::string& path, int64_t since, std::string* json, int64_t* taken) override {
    Node* node = root_->pathToNode(path);
    if (node == nullptr) return false;
    *taken = tree_time_now();
    *json = node->getJSON_after(DESC_STYLE, true, nullptr, true, since, true);
    return true;
  }

  std::string write(const std::string& argument) override {
    take_write_refusal();  // a reason left by an earlier call on this thread is not this line's
    std::string line;
    if (!own_form(argument, {"value"}, &line)) {
      log_not_read("write ", argument);
      return kLineNotRead;
    }
    PersonWrite client;
    root_->writeJSON(line);
    return take_write_refusal();
  }

  std::string listCommand(const std::string& line, const std::string& sent) override {
    size_t colon = sent.find(':');
    if (colon == std::string::npos) return "";
    Node* node = root_->pathToNode(sent.substr(0, colon));
    if (node == nullptr || std::string_view(node->getType()) != "list") return "";
    auto* list = static_cast<NodeList*>(node);
    std::string_view word(line.data(), line.size() - sent.size());
    const bool swap = word == "dswap " || word == "dmove ";
    std::string argument;
    if (!(swap ? own_form(sent, {"index", "index2"}, &argument)
               : own_form(sent, {"index", "chunk", "size", "value"}, &argument))) {
      log_not_read(word, sent);
      std::string error = std::string("\r\nerror ") + kLineNotRead + "\r\n";
      return word == "dwrite " ? "dwrite " + list->writeStatusJSON() + error : error;
    }
    take_write_refusal();  // a reason left by an earlier call on this thread is not this line's
    std::string reply;
    if (word == "dwrite ") {
      // The status tells the client what the list expects next; a line that is no request the list can carry out
      // leaves it as an earlier line left it, so the reason follows it.
      if (!list->parseWriteJSON(argument) && !has_write_refusal()) {
        qv_printf(
            "ERROR (%s): dwrite line not carried out: no request %s can take (a position or chunk out of its range, "
            "a name area or chunk of another length, digits that are not hex, or \"unread\":\"discard\" on a line "
            "that is no delete)\n",
            TAG, list->getPath().c_str());
        report_write_refusal(kRequestRefused);
      }
      reply = "dwrite " + list->writeStatusJSON();
    } else if (word == "dswap ") {
      reply = list->parseSwapJSON(argument) ? line : "";  // the line as sent: a client may compare the two
    } else if (word == "dmove ") {
      reply = list->parseMoveJSON(argument) ? line : "";
    } else {
      return list->parseReadJSON(argument);  // "dread "
    }
    // The reply keeps the form clients expect; a change the unit holds but could not write is followed by the
    // reason, on a line of its own.
    std::string refusal = take_write_refusal();
    if (!refusal.empty()) reply += "\r\nerror " + refusal + "\r\n";
    return reply;
  }

  std::string updateStart(const std::string& argument) override {
    return g_upload.start != nullptr ? g_upload.start(argument) : "0";
  }
  std::string updateData(const std::string& argument) override {
    return g_upload.data != nullptr ? g_upload.data(argument) : "0";
  }

 private:
  Node* root_;
};

}  // namespace

void set_image_upload(const ImageUpload& upload) {
  g_upload = upload;
}

std::unique_ptr<ControlCommands> make_tree_commands(Node* root) {
  if (root == nullptr) return nullptr;
  return std::make_unique<TreeCommands>(root);
}
