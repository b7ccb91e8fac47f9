// The protocol's commands over the parameter tree. Runs on "comTasks"; every node operation takes the tree lock.
#include <string_view>

#include "remote/ControlCommands.h"
#include "zuro/Node.h"
#include "zuro/NodeList.h"
#include "zuro/TreeLock.h"

namespace {

ImageUpload g_upload;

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

  std::string write(const std::string& line) override {
    take_write_refusal();  // a reason left by an earlier call on this thread is not this line's
    PersonWrite client;
    root_->parseJSON(line);
    return take_write_refusal();
  }

  std::string listCommand(const std::string& line, const std::string& argument) override {
    size_t colon = argument.find(':');
    if (colon == std::string::npos) return "";
    Node* node = root_->pathToNode(argument.substr(0, colon));
    if (node == nullptr || std::string_view(node->getType()) != "list") return "";
    auto* list = static_cast<NodeList*>(node);
    std::string_view word(line.data(), line.size() - argument.size());
    take_write_refusal();  // a reason left by an earlier call on this thread is not this line's
    std::string reply;
    if (word == "dwrite ") {
      list->parseWriteJSON(argument);  // the status tells the client what the list expects next
      reply = "dwrite " + list->writeStatusJSON();
    } else if (word == "dswap ") {
      reply = list->parseSwapJSON(argument) ? line : "";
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
