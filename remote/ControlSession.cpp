// Client standing of the remote protocol.
#include "remote/ControlSession.h"

#include <algorithm>

#include "remote/Security.h"
#include "zuro/ChangeSource.h"

void LoginThrottle::noteWrong(int64_t now) {
  failures++;
  lastFailure = now;
  if (failures >= kFreeFailures) {
    // The third wrong answer waits 250 ms, the fourth 500 ms, the seventh and later 4 s; capping
    // the shift at 16 keeps it within int64_t however many failures follow.
    int doublings = std::min(failures - kFreeFailures, 16);
    retryAt = now + std::min(kFirstDelayUs << doublings, kMaxDelayUs);
  }
}

ControlSession::ControlSession() {
  reset();
}

void ControlSession::reset() {
  token = Security::generateToken();
  lastReadTime = 0;
  commandsRun = 0;
  answerWaiting = 0;
  lastChecked = 0;
  loggedIn = false;
  answeredWrong = false;
  uploadMoved = 0;
  uploadBytes = 0;
  sound = SoundSeen{};
  // The old number is overwritten here, so a caller that must end that link's changes has to do so
  // first.
  sourceId = new_change_source_id();
}
