// The fixed top of the parameter tree: "root" with the application folder "app" (the edition builds its tree
// there) and the system folder "sys" with the unit's information items and its stored alias. Also starts the
// clock, takes the launcher decision and fills the device identity.
//
// The launcher and the image update live above this layer (app/Update); the program hands them in through
// setLauncher() before initialize(). Without them the unit starts in normal mode and shows no update item.
//
// Threads: initialize() runs on the main thread before any task exists. The accessors are read from every
// thread afterwards; the pointers never change after start-up (the node values do, through their setters).
#pragma once

#include <atomic>
#include <string>

class NodeItem;

class System {
 public:
  static NodeItem* root;
  static NodeItem* app;
  static NodeItem* system;
  static NodeItem* name;
  static NodeItem* alias;
  static NodeItem* arch;
  // Only in recovery mode; null otherwise.
  static NodeItem* upd;
  static std::atomic<bool> initialized;

  struct Launcher {
    // The launcher decision: may run the application image as a child and wait for it before returning.
    void (*decide)() = nullptr;
    // The word of the image transfer command shown as "_upd", or null when the unit is not in recovery mode.
    const char* (*updateFormat)() = nullptr;
  };
  // Filled by the program (app/UpdateHooks.h) before initialize(); main thread only.
  static void setLauncher(const Launcher& launcher);

  // Builds everything above; called once by main before anything else uses the tree.
  static void initialize();

  // Null (and an error line) before initialize() has finished.
  static NodeItem* rootNode();
  static NodeItem* appNode();
  static NodeItem* systemNode();
  // The value of "_name"; "" (and an error line) before initialize() has finished.
  static std::string getName();
  static std::string getID();
};
