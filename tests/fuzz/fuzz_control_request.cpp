// Fuzzes the framing and login of a request: the first byte chooses whether a password is set, the rest is the
// request text (the transports hand over everything before the NUL, so the text may hold any other byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/ComInterface.h"
#include "remote/Security.h"
#include "tests/remote/RemoteTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static remotetest::FakeCommands tree;
  static ComInterface iface(nullptr);
  static const std::string stored = Security::makeRecord("secret");  // the login record the node would keep
  static std::string record;
  static std::string key;
  static bool ready = [] {
    iface.serveWith(&tree);
    std::string salt;
    Security::parseRecord(stored, &salt, &key);
    Security::initializeWith([] { return record; }, "02:51:56:00:00:01");
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  record = (data[0] & 1) ? stored : "";
  std::string request(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token = iface.session().token;

  std::string reply = iface.processRequest(request);

  if (reply.empty()) std::abort();
  if (!record.empty() && !request.empty()) {
    // Every reply opens with a fresh token line; nothing but the digest of the last token unlocks.
    if (reply.compare(0, 6, "token ") != 0 || reply.size() < 26) std::abort();
    bool unlocked = reply[23] == 'y';
    std::string expected = "token " + Security::generateHash(key + token);
    if (unlocked && request.compare(0, expected.size(), expected) != 0) std::abort();
    if (iface.session().token == token) std::abort();
  }
  tree.writes.clear();
  tree.list_lines.clear();
  tree.reads_since.clear();
  return 0;
}
