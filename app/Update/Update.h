// The launcher decision and the application-image update.
//
// The program is its own launcher: started without "APP_CALLED" it reads GPIO 40 and, on '1', runs the installed
// image as a child with "APP_CALLED" set and waits for it; then (or at once on any other level) it continues as
// the recovery instance. Started with "APP_CALLED", or when GPIO 40 cannot be read, it runs normally.
//
// Images arrive over the remote protocol ("supd " then "upd " pieces) and are installed only when complete,
// within kMaxImageBytes and carrying a valid signature of the update key (ImageSignature.h), whose public half
// the unit keeps in kPublicKeyPath, a file that no remote command writes. The image replaces the old one by an
// atomic rename, so the unit always has a runnable image; before it writes, an install removes the temporary files
// that installs cut short (by a power cut) left beside the image. A new image takes effect at the next start.
//
// Threads: initialize() runs on the main thread before any task exists. The upload calls run on "comTasks",
// one request at a time, and share one upload state without a lock: one upload runs at a time, and a start drops the
// upload in progress. Which client's start and pieces reach it is the protocol's to decide (remote/UploadTurn.h: the
// upload belongs to the link that began it).
#pragma once

#include <cstdint>
#include <string>

class Update {
 public:
  // Most bytes one "upd " piece carries.
  static constexpr int batch_size = 2048;
  // Largest image accepted, signature included.
  static constexpr int kMaxImageBytes = 64 * 1024 * 1024;
  // The installed application image (a unit path).
  static constexpr const char* kImagePath = "/home/app_run";
  // How the temporary file of an install begins, in the image's folder; six letters or digits follow. An install
  // cut short leaves it, and the next install removes only files named so.
  static constexpr const char* kInstallPrefix = "quintarvello-install.";
  // Public half of the update key, 64 hex digits (a unit path). Without it every image is refused.
  static constexpr const char* kPublicKeyPath = "/etc/quintarvello/update_key.pub";

  // The launcher step: decides between normal and recovery mode. May run the application image as a child and
  // wait for it before returning.
  static void initialize();
  // Whether this process was started as a launcher's application ("APP_CALLED" set when it started).
  static bool calledByLauncher();
  static bool isEnabled();
  static bool isRecovery();
  // The word of the image transfer command, shown as the value of "_upd".
  static const char* getFormat();

  // Starts an upload of `size` bytes (decimal text); answers batch_size, or "0" when the upload is refused. An upload
  // in progress is dropped. `dropsOwn`: whether that upload is the same client's (the protocol tells which); only then
  // does the new upload keep its size (see countReply), a client's pieces of another's upload being kept out of this
  // one by the protocol.
  static std::string update_start(const std::string& size, bool dropsOwn = true);
  // Takes the next piece of the image as hex text; answers the running byte count, the image size once the
  // image is installed, or "0" when it was refused or could not be written. The piece that completes the image
  // ends the upload either way: later pieces are answered "0" until the next start. A piece of an odd number of
  // digits, or with a character that is no hex digit, is refused whole: nothing of it is taken, the upload goes on.
  // *taken (when given): how many bytes of the piece went into the upload.
  static std::string update_data(const std::string& hex, int* taken = nullptr);
  // Drops an upload in progress.
  static void update_abort();
  // Whether an upload is under way: started, and not all of its bytes received.
  static bool update_in_progress();

  // Back to the state at process start (tests).
  static void reset();

 private:
  static bool writeImage();
  static std::string countReply();
  static void runImage();

  static bool enabled;
  static bool initialized;
  static bool recovery;
  static uint8_t* update_handle;
  static int update_bytes;
  static int received_bytes;
};
