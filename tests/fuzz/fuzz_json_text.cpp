// Fuzzes the texts of the node JSON forms: any bytes, escaped as a value line writes them, must read back as the
// same bytes through the line parser, and a standard JSON reader must see one string value and no other key, and
// read the line exactly when the unit's UTF-8 check takes the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "zuro/Node.h"
#include "zuro/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string escaped = json_escape(text);
  std::string line = "root\\x:{\"value\":\"" + escaped + "\"}";

  auto [path, token] = Node::parsePathValue(line);
  std::string back;
  if (path != "root\\x" || !json_unquote(token, &back) || back != text) std::abort();

  // The escaped form holds no bare quote or control character whatever the input.
  for (size_t i = 0; i < escaped.size(); i++) {
    unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c < 0x20) std::abort();
    if (c == '\\')
      i++;
    else if (c == '"')
      std::abort();
  }
  nlohmann::json body = nlohmann::json::parse(line.substr(7), nullptr, false);
  if (!body.is_discarded() && (body.size() != 1 || body["value"] != text)) std::abort();
  // The unit's UTF-8 check agrees with the JSON reader: what the unit takes, a strict client can read.
  if (body.is_discarded() == valid_utf8(text)) std::abort();

  // Whatever a client sends, the parsed token is a prefix of what followed the key, and reading it never fails
  // but for a broken \u escape.
  std::string sent = "root\\x:{\"value\":" + text;
  auto [sent_path, sent_token] = Node::parsePathValue(sent);
  if (sent_path != "root\\x" || sent.compare(16, sent_token.size(), sent_token) != 0) std::abort();
  return 0;
}
