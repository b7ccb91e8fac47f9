// Hands the launcher and the image upload (app/Update) to the lower layers that reach them through hooks: the
// system tree's start (zuro/System) and the remote protocol's "supd "/"upd " (remote/ControlCommands). The
// program fills both before System::initialize(); a test that goes the program's way fills the one it needs.
#pragma once

#include "app/Update/Update.h"
#include "remote/ControlCommands.h"
#include "zuro/System.h"

inline void install_launcher_hook() {
  System::Launcher launcher;
  launcher.decide = &Update::initialize;
  launcher.updateFormat = []() -> const char* {
    return Update::isEnabled() && Update::isRecovery() ? Update::getFormat() : nullptr;
  };
  System::setLauncher(launcher);
}

inline void install_image_upload_hook() {
  ImageUpload upload;
  upload.start = &Update::update_start;
  upload.data = &Update::update_data;
  upload.inProgress = &Update::update_in_progress;
  set_image_upload(upload);
}
