// What the remote protocol's command lines reach: the parameter tree, the stored lists and the image upload.
//
// ComInterface::processRequest frames a request, handles the login and decides what a locked request may do;
// an object of this class carries out the commands themselves. The unit's is built over the root node
// (make_tree_commands). Called on "comTasks" only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remote/ControlSession.h"

class Node;

class ControlCommands {
 public:
  virtual ~ControlCommands() = default;

  // "browse ": when the path names a node, stores the time taken just before building into *taken, the node's
  // subtree as full JSON lines into *json, and returns true; false (nothing stored) otherwise.
  virtual bool browse(const std::string& path, std::string* json, int64_t* taken) = 0;
  // "read ": like browse, with the style lines of the nodes changed after `since` (a node without children
  // always gives its own line).
  virtual bool read(const std::string& path, int64_t since, std::string* json, int64_t* taken) = 0;
  // "write ": sets the node of one node line through its text conversion. Returns the reason the line was not
  // carried out whole (report_write_refusal: a line not read, a path naming no node or a read-only one, a value the
  // node refuses, or the node's own refusal), "" otherwise. `sound` is the writing client's last change of the sound:
  // a preset save stores nothing once another source recalled a preset after it (NodePreset::kRecalledMeanwhile),
  // and a write the preset stores, or the client's own recall, taken moves it on.
  virtual std::string write(const std::string& line, SoundSeen& sound) = 0;
  // "dwrite ", "dswap ", "dmove ", "dread ": `line` is the whole command line, `argument` the text after the
  // command word. Returns what the reply gets ("" for nothing).
  virtual std::string listCommand(const std::string& line, const std::string& argument) = 0;
  // "supd " and "upd ": returns what the reply gets ("" for nothing). The upload belongs to the link whose start
  // began it (UploadTurn.h): another link's start and pieces meanwhile are answered "0" and, while that upload's
  // link is there and sends pieces that carry bytes, CR LF "error upload_busy" CR LF.
  virtual std::string updateStart(const std::string& argument) = 0;
  virtual std::string updateData(const std::string& argument) = 0;
};

// The image upload lives above this layer (app/Update): the program hands it in at start-up, before any command
// interface serves (app/UpdateHooks.h). Without it every "supd " and "upd " is refused with "0".
struct ImageUpload {
  // `dropsOwn`: whether an upload in progress, which the start drops, is the starting link's own (UploadTurn::isOwn);
  // the upload keeps the sizes of a link's own uploads that its starts dropped, never another link's.
  std::string (*start)(const std::string& size, bool dropsOwn) = nullptr;
  // Stores in *taken how many bytes of the piece went into the upload (0 for a piece it refused or an empty one):
  // only a piece that carries bytes into its upload keeps that upload its link's (UploadTurn::took).
  std::string (*data)(const std::string& hex, int* taken) = nullptr;
  // Whether an upload is under way (started, not yet complete); null: never.
  bool (*inProgress)() = nullptr;
};
void set_image_upload(const ImageUpload& upload);
// The clock of the upload's turn (microseconds; tests put their own in place). Null: the unit's clock.
void set_upload_clock_for_test(int64_t (*clock)());

// The commands over the tree below `root`; null for a null root.
std::unique_ptr<ControlCommands> make_tree_commands(Node* root);
