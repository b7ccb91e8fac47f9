// The protocol's commands over the parameter tree. Runs on "comTasks"; every node operation takes the tree lock.
#include <cstddef>
#include <string>
#include <string_view>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "remote/ControlCommands.h"
#include "remote/UploadTurn.h"
#include "zuro/ChangeSource.h"
#include "zuro/Node.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/RefusalRuns.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {

constexpr const char* TAG = "Tree";

// A link that sends a refused upload line again at once, without the wait its reply asks for (a start retried in a
// loop, the rest of an image's pieces), would write a line for each: one link's refusals of one kind, each sent within
// UploadTurn::kRetryUs of the one before, make a run, logged at its first and, once it ends (the link waits before it
// sends again, is refused otherwise or taken, or has gone), with how often it repeated. Any thread: a link ends on
// the thread that closes it.
struct UploadRefusal {
  enum class Kind { kStart, kPiece };
  Kind kind;
  std::string from;  // the link, as the log names it
  bool operator==(const UploadRefusal&) const = default;
};

void say_upload_refusals(const UploadRefusal& refusal, int repeats) {
  qv_printf("W (Tree): Upload %s from %s refused %d more times, each sent again within %d s of the one before\n",
            refusal.kind == UploadRefusal::Kind::kStart ? "start" : "piece", refusal.from.c_str(), repeats,
            static_cast<int>(UploadTurn::kRetryUs / 1000000));
}

// One run a link; links that have gone are dropped at their end, and a few more are room enough for the others.
constexpr size_t kRefusalRunsKept = 16;

ImageUpload g_upload;
UploadTurn g_upload_turn;
RefusalRuns<UploadRefusal> g_upload_refusals(UploadTurn::kRetryUs, kRefusalRunsKept, say_upload_refusals);
int64_t (*g_upload_clock)() = nullptr;

// The refusal of a start or a piece while another link's upload holds the unit: nothing of it is taken.
constexpr const char* kUploadBusy = "upload_busy";

int64_t upload_now() {
  return g_upload_clock != nullptr ? g_upload_clock() : esp_timer_get_time();
}

bool upload_in_progress() {
  return g_upload.inProgress != nullptr && g_upload.inProgress();
}

// The calling thread's link in the log.
std::string source_name() {
  return change_source().empty() ? "a client" : change_source();
}

// Why a command line's body is not read.
constexpr const char* kNeither = "its body is neither JSON nor the unit's own form";
constexpr const char* kMembers = "its body names a member the command does not define, or a member twice";

// A write's body in the unit's own form as older clients and stored presets write it, which JSON does not read:
// PATH:{"value":V} or PATH:{"value":V,"save":"save"}, closed by the line's last byte. V is nothing (a number node
// takes its default), a word without quotes, braces, brackets, commas or colons (a number node reads its leading
// number, a text node refuses it), or a text in double quotes that may hold a bare double quote, as texts written
// before escaping do ("Greenback 12""), but none followed by ',', ':', '{' or '}': that would begin another member
// or end the body, which only JSON reads. The members as JSON would give them.
bool written_own_form(const std::string& argument, JsonMembers* members) {
  constexpr std::string_view kOpen = "{\"value\":";
  const size_t colon = argument.find(':');
  if (colon == std::string::npos) return false;
  std::string_view value = std::string_view(argument).substr(colon + 1);
  if (!value.starts_with(kOpen) || !value.ends_with('}')) return false;
  value = value.substr(kOpen.size(), value.size() - kOpen.size() - 1);
  const bool saving = value.ends_with(NodePreset::kSaveMember);
  if (saving) value.remove_suffix(std::string_view(NodePreset::kSaveMember).size());
  if (!value.empty() && value.front() == '"') {
    if (value.size() < 2 || value.back() != '"') return false;
    for (size_t i = 1; i + 1 < value.size(); i++) {
      if (value[i] == '\\') {
        i++;
      } else if (value[i] == '"' && std::string_view(",:{}").find(value[i + 1]) != std::string_view::npos) {
        return false;
      }
    }
  } else if (value.find_first_of("\"{}[],:") != std::string_view::npos) {
    return false;
  }
  members->assign({{"value", std::string(value)}});
  if (saving) members->emplace_back("save", "\"save\"");
  return true;
}

// Logged by its path only, cut where a path cannot go on: what follows may be a secret (a password written in a
// body that could not be read, or with no body at all).
void log_not_read(std::string_view word, const std::string& argument, const char* why) {
  qv_printf("ERROR (%s): %.*sline not carried out: %s (path %s)\n", TAG, static_cast<int>(word.size()), word.data(),
            why, printable_text(line_path(argument), 120).c_str());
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

  std::string write(const std::string& argument, SoundSeen& sound) override {
    take_write_refusal();  // a reason left by an earlier call on this thread is not this line's
    // The body is read once, by its members; a body that is not read whole changes nothing, the password included.
    JsonMembers members;
    std::string compact;
    const char* why = nullptr;
    switch (json_line_compact(argument, {"value", "save"}, &compact, &members)) {
      case JsonBody::kRead:
        break;
      case JsonBody::kRefused:
        why = kMembers;
        break;
      case JsonBody::kNotJson:
        if (!written_own_form(argument, &members)) why = kNeither;
        break;
    }
    const std::string path = argument.substr(0, argument.find(':'));
    if (why == nullptr && path.size() != line_path(argument).size()) why = "its path holds a blank or a brace";
    std::string value;
    bool saving = false;
    for (const auto& [name, text] : members) {
      if (why != nullptr) break;
      if (name == "value") {
        value = text;
        continue;
      }
      // The save is its own member, of the value "save", and only a preset selection has one.
      std::string word;
      if (!json_unquote(text, &word) || word != "save") {
        why = "its save member's value is not \"save\"";
      } else if (namesOtherThanAPreset(path)) {
        why = "it asks for a save of a node that is no preset selection";
      }
      saving = true;
    }
    if (why != nullptr) {
      log_not_read("write ", argument, why);
      return kLineNotRead;
    }
    PersonWrite client;
    // The check of a save against the client's last change of the sound, the write and the mark it leaves, under
    // one lock (writeValue holds it through the write, the save's render included): a recall between the check and
    // the save would put another source's sound under the name, and one between a write and its mark would count
    // as seen by the client.
    TreeGuard guard;
    Node* node = root_->pathToNode(path);
    auto* preset = dynamic_cast<NodePreset*>(node);
    const uint64_t link = change_source_id();
    if (saving && preset != nullptr && sound.changed(preset, link)) {
      std::string name;
      // A value that is no text is the node's own refusal (value_refused).
      if (json_unquote(value, &name) && preset->recalledSinceChange(sound.recalls, name)) return take_write_refusal();
    }
    root_->writeValue(path, saving ? value + NodePreset::kSaveMember : value);
    std::string refusal = take_write_refusal();
    // A value the preset stores, or the client's own recall, taken: the client has the sound as it plays now.
    if (!saving && refusal.empty()) {
      if (NodePreset* of = preset != nullptr ? preset : NodePreset::storing(node); of != nullptr) {
        sound = SoundSeen{of, link, of->recallCount()};
      }
    }
    return refusal;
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
    JsonBody body = swap               ? json_line_compact(sent, {"index", "index2"}, &argument)
                    : word == "dread " ? json_line_compact(sent, {"index", "chunk"}, &argument)
                                       : json_line_compact(sent, {"index", "chunk", "value", "unread"}, &argument);
    if (body != JsonBody::kRead) {
      log_not_read(word, sent, body == JsonBody::kRefused ? kMembers : kNeither);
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
    if (g_upload.start == nullptr) return "0";
    const uint64_t source = change_source_id();
    const int64_t now = upload_now();
    if (!g_upload_turn.mayStart(source, now, upload_in_progress())) {
      if (g_upload_refusals.refused(source, {UploadRefusal::Kind::kStart, source_name()}, now)) {
        qv_printf(
            "ERROR (%s): Upload of an image of %s bytes from %s refused: another client's upload is in progress; "
            "nothing of this one is taken, send it again from its start in %d s\n",
            TAG, printable_text(argument, 24).c_str(), source_name().c_str(),
            static_cast<int>(UploadTurn::kRetryUs / 1000000));
      }
      return std::string("0\r\nerror ") + kUploadBusy + "\r\n";
    }
    g_upload_refusals.ended(source);
    std::string reply = g_upload.start(argument, g_upload_turn.isOwn(source));
    if (upload_in_progress()) g_upload_turn.started(source, now);
    return reply;
  }
  std::string updateData(const std::string& argument) override {
    if (g_upload.data == nullptr) return "0";
    const uint64_t source = change_source_id();
    const int64_t now = upload_now();
    switch (g_upload_turn.piece(source, now, upload_in_progress())) {
      case UploadTurn::Piece::kTaken: {
        g_upload_refusals.ended(source);
        // Only bytes taken keep the upload its link's: an empty piece, or one the upload refused, renews nothing.
        int taken = 0;
        std::string reply = g_upload.data(argument, &taken);
        if (taken > 0) g_upload_turn.took(source, now);
        return reply;
      }
      case UploadTurn::Piece::kBusy:
        // Said at its start; its pieces are answered the same way without a line each.
        return std::string("0\r\nerror ") + kUploadBusy + "\r\n";
      case UploadTurn::Piece::kNotOwn:
        break;
    }
    if (g_upload_refusals.refused(source, {UploadRefusal::Kind::kPiece, source_name()}, now)) {
      qv_printf(
          "ERROR (%s): Upload piece from %s refused: the upload in progress is another client's; send the image from "
          "its start\n",
          TAG, source_name().c_str());
    }
    return "0";
  }

 private:
  // Whether the path names a node that is no preset selection. A path that names no node is the write's own
  // refusal (node_not_found, or recovery_mode where the presets are not served), not a body's mistake.
  bool namesOtherThanAPreset(const std::string& path) {
    TreeGuard guard;
    Node* node = root_->pathToNode(path);
    return node != nullptr && dynamic_cast<NodePreset*>(node) == nullptr;
  }

  Node* root_;
};

}  // namespace

void set_image_upload(const ImageUpload& upload) {
  g_upload = upload;
  // A link that has gone holds the upload no longer, and its refusals sent again meanwhile are said.
  add_source_end_hook(&g_upload_turn, [](uint64_t id) {
    g_upload_turn.ended(id);
    g_upload_refusals.ended(id);
  });
}

void set_upload_clock_for_test(int64_t (*clock)()) {
  g_upload_clock = clock;
}

std::unique_ptr<ControlCommands> make_tree_commands(Node* root) {
  if (root == nullptr) return nullptr;
  return std::make_unique<TreeCommands>(root);
}
