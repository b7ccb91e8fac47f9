// The protocol's answers to list writes that the unit does not carry out although the request is well formed: an
// element or a rename under a name that another position holds, and a model's gzip image that is cut short or
// larger than the element once inflated. Each keeps its usual reply and adds an error line after it, the log says
// what was refused and why, and nothing stored changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "remote/ComInterface.h"
#include "remote/ControlCommands.h"
#include "remote/TcpServer.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/Storage.h"

namespace {

using qvtest::gzip_of;
using qvtest::hex_of;
using qvtest::name_area_hex;

constexpr int kModelSize = 16384;  // a small model list: a model file of more than this is oversize
constexpr int kChunk = 1024;

struct Unit {
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeList amps{&root, "nam_amp", "Amps", "nam", kModelSize, 6, kChunk, true};
  NodeList irs{&root, "ir_list", "Impulses", "wav_48000", 2048, 4, kChunk, false};
};

std::string chunk_line(const std::string& list, int index, int chunk, const std::string& hex) {
  return "dwrite root\\" + list + ":{\"index\":" + std::to_string(index) + ",\"chunk\":" + std::to_string(chunk) +
         ",\"value\":\"" + hex + "\"}";
}

// A model file sent as scripts/list-upload.py sends it, one request a chunk: the name area, then the gzip image
// 1024 bytes a chunk with "gz" right after its last byte. The reply to the last request.
std::string upload_model(ComInterface& iface, int index, const std::string& name, const std::vector<uint8_t>& image) {
  std::string reply = iface.processRequest(chunk_line("nam_amp", index, 0, name_area_hex(name)));
  EXPECT_EQ(reply, "dwrite root\\nam_amp:{\"index\":" + std::to_string(index) + ",\"chunk\":1}");
  const std::string hex = hex_of(image) + "gz";
  for (size_t from = 0, k = 1; from < hex.size(); from += 2 * kChunk, k++) {
    std::string part = hex.substr(from, 2 * kChunk);
    part.resize(2 * kChunk, '0');
    reply = iface.processRequest(chunk_line("nam_amp", index, static_cast<int>(k), part));
  }
  return reply;
}

// A response's 2048 bytes sent whole: the name area, then its two chunks. The reply to the last request.
std::string upload_response(ComInterface& iface, int index, const std::string& name, uint8_t fill) {
  iface.processRequest(chunk_line("ir_list", index, 0, name_area_hex(name)));
  iface.processRequest(chunk_line("ir_list", index, 1, hex_of(std::vector<uint8_t>(kChunk, fill))));
  return iface.processRequest(chunk_line("ir_list", index, 2, hex_of(std::vector<uint8_t>(kChunk, fill))));
}

std::string status(const std::string& list, int index) {
  return "dwrite root\\" + list + ":{\"index\":" + std::to_string(index) + ",\"chunk\":-1}";
}

std::vector<std::string> names(NodeList& list) {
  std::vector<std::string> out;
  for (int p = 0; p < list.getElementCount(); p++) out.push_back(list.nameAt(p));
  return out;
}

// The lists served by the TCP server, and its clients: each request is answered as the server's passes run.
struct TcpUnit {
  Unit u;
  std::unique_ptr<ControlCommands> commands = make_tree_commands(&u.root);
  remotetest::TcpInterface iface;
  std::function<void()> pass = [this] { iface.tasks(); };

  TcpUnit() {
    iface.serveWith(commands.get());
    iface.initialize();
  }
  bool serving() {
    return remotetest::pump_until(pass, [this] { return iface.server.state() == TcpServer::State::kServe; });
  }
  std::unique_ptr<remotetest::TcpClient> connect() {
    auto client = std::make_unique<remotetest::TcpClient>(iface.server.boundPort());
    client->pump = pass;
    EXPECT_TRUE(client->waitConnected(pass));
    return client;
  }
  std::string exchange(remotetest::TcpClient& client, const std::string& request) {
    client.send(request + std::string(1, '\0'));
    std::string reply;
    EXPECT_TRUE(remotetest::pump_until(pass, [&] {
      client.poll();
      return client.take(&reply);
    }));
    return reply;
  }
  // Closes the client's connection; false when the server did not see it go.
  bool close(remotetest::TcpClient& client) {
    client.closeNow();
    return remotetest::pump_until(pass, [this] { return iface.server.clientCount() == 0; });
  }
};

class ListRefusalTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override { Storage::resetForTest(); }
  std::vector<std::pair<std::string, std::string>> files() { return data.storedFiles(); }
};

}  // namespace

// A second "Nano" uploaded at another position, a response under a name another position holds, and renames to a
// taken name: each answered as before and then with an error line; the log names what was refused and the position
// that holds the name; no file changes. A rename to a position's own name and a write over the element of that name
// at its own position are no refusals.
TEST_F(ListRefusalTest, ANameAnotherPositionHoldsIsAnsweredWithAnError) {
  Unit u;
  ComInterface iface(&u.root);
  const std::vector<uint8_t> model = qvtest::read_binary(qvtest::fixture("nam/wavenet-nano.nam"));
  ASSERT_EQ(upload_model(iface, 0, "Nano", gzip_of(model)), status("nam_amp", 0));
  ASSERT_EQ(upload_model(iface, 1, "Lead", gzip_of(model)), status("nam_amp", 1));
  ASSERT_EQ(upload_response(iface, 0, "My Cab", 0x3c), status("ir_list", 0));
  ASSERT_EQ(upload_response(iface, 1, "Room", 0x3b), status("ir_list", 1));
  const auto before = files();
  const std::string taken = "\r\nerror list_name_taken\r\n";

  LogCapture log;
  const struct Case {
    const char* what;
    std::string reply;
    std::string wanted;
    std::string logged;
  } cases[] = {
      {"a second Nano", upload_model(iface, 5, "Nano", gzip_of(model)), status("nam_amp", 5) + taken,
       "ERROR (NodeList): Element Nano for root\\nam_amp position 5 refused: position 0 holds that name"},
      {"a response under a name another holds", upload_response(iface, 3, "My Cab", 0x3d), status("ir_list", 3) + taken,
       "ERROR (NodeList): Element My Cab for root\\ir_list position 3 refused: position 0 holds that name"},
      {"a rename to a taken name", iface.processRequest(chunk_line("nam_amp", 1, -1, name_area_hex("Nano"))),
       status("nam_amp", 1) + taken,
       "ERROR (NodeList): Rename of root\\nam_amp position 1 (Lead) to Nano refused: position 0 holds that name"},
      {"a rename of a response to a taken name",
       iface.processRequest(chunk_line("ir_list", 1, -1, name_area_hex("My Cab"))), status("ir_list", 1) + taken,
       "ERROR (NodeList): Rename of root\\ir_list position 1 (Room) to My Cab refused: position 0 holds that name"},
      {"a rename to a name with a line end",
       iface.processRequest(chunk_line("nam_amp", 1, -1, name_area_hex("x\r\nroot\\sys:{}"))),
       status("nam_amp", 1) + "\r\nerror list_name_refused\r\n",
       "ERROR (NodeList): Name of 14 bytes for root\\nam_amp position 1 refused: it holds a control character"},
      {"a response under a name of 64 bytes", upload_response(iface, 2, std::string(64, 'c'), 0x3d),
       status("ir_list", 2) + "\r\nerror list_name_refused\r\n",
       "ERROR (NodeList): Name of 64 bytes for root\\ir_list position 2 refused: a name holds at most 63 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply, c.wanted);
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(names(u.amps), (std::vector<std::string>{"Nano", "Lead", "", "", "", ""}));
  EXPECT_EQ(names(u.irs), (std::vector<std::string>{"My Cab", "Room", "", ""}));

  // Its own name is no refusal: a rename to it changes nothing, a new element of that name at its own position
  // replaces it.
  EXPECT_EQ(iface.processRequest(chunk_line("nam_amp", 0, -1, name_area_hex("Nano"))), status("nam_amp", 0));
  EXPECT_EQ(upload_response(iface, 0, "My Cab", 0x3e), status("ir_list", 0));
  const uint8_t* data = u.irs.dataAt(0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0], 0x3e);
  EXPECT_FALSE(log.contains("ERROR (NodeList): Element My Cab for root\\ir_list position 0"));
}

// The image of a real model file cut short by 1, 4, 20 or 1500 bytes, and a model file larger than the element once
// inflated: the last chunk is answered with the status of an abandoned write, as before, then an error line that a
// chunk out of turn never has; the position keeps its model.
TEST_F(ListRefusalTest, AModelImageCutShortOrOversizeIsAnsweredWithAnError) {
  Unit u;
  ComInterface iface(&u.root);
  const std::vector<uint8_t> model = qvtest::read_binary(qvtest::fixture("nam/wavenet-nano.nam"));
  const std::vector<uint8_t> large = qvtest::read_binary(qvtest::fixture("nam/lstm-1x24.nam"));
  ASSERT_LT(model.size(), static_cast<size_t>(kModelSize));
  ASSERT_GT(large.size(), static_cast<size_t>(kModelSize));
  const std::vector<uint8_t> image = gzip_of(model);
  ASSERT_GT(image.size(), 1600u);
  ASSERT_EQ(upload_model(iface, 2, "Nano", image), status("nam_amp", 2));
  const auto before = files();
  const std::string abandoned = "dwrite root\\nam_amp:{\"index\":-1,\"chunk\":-1}";

  const struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::string wanted;
    std::string logged;
  } cases[] = {
      {"cut by 1 byte", std::vector<uint8_t>(image.begin(), image.end() - 1),
       abandoned + "\r\nerror list_image_broken\r\n", "ERROR (NodeList): Corrupt image"},
      {"cut by 4 bytes", std::vector<uint8_t>(image.begin(), image.end() - 4),
       abandoned + "\r\nerror list_image_broken\r\n", "ERROR (NodeList): Corrupt image"},
      {"cut by 20 bytes", std::vector<uint8_t>(image.begin(), image.end() - 20),
       abandoned + "\r\nerror list_image_broken\r\n", "ERROR (NodeList): Corrupt image"},
      {"cut by 1500 bytes", std::vector<uint8_t>(image.begin(), image.end() - 1500),
       abandoned + "\r\nerror list_image_broken\r\n", "ERROR (NodeList): Corrupt image"},
      {"a model file larger than the element", gzip_of(large), abandoned + "\r\nerror list_image_oversize\r\n",
       "ERROR (NodeList): Oversize image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    EXPECT_EQ(upload_model(iface, 2, "Nano", c.image), c.wanted);
    EXPECT_TRUE(log.contains(c.logged + " of Nano for root\\nam_amp position 2 refused")) << log.text();
    EXPECT_EQ(files(), before);
    EXPECT_EQ(names(u.amps), (std::vector<std::string>{"", "", "Nano", "", "", ""}));
  }
  // A chunk out of turn keeps its reply, and is said: its transfer was given up.
  EXPECT_EQ(iface.processRequest(chunk_line("nam_amp", 2, 3, std::string(2 * kChunk, '0'))),
            abandoned + "\r\nerror transfer_abandoned\r\n");
}

// Two clients' transfers into one list interleaved, and a rename, a swap and a move between two chunks of a
// transfer: each chunk the list does not take is answered with the status of no transfer, as before, then an error
// line of its own (transfer_abandoned; list_busy for the chunks of a second client's transfer while the first's holds
// the list); the log names the list, the position and what gave the transfer up; every record keeps its bytes (the
// swap's and the move's at the positions they moved to). A transfer alone is answered as before, with no error line.
TEST_F(ListRefusalTest, AnAbandonedTransferIsSaidAndWritesNothing) {
  const std::string abandoned = "dwrite root\\ir_list:{\"index\":-1,\"chunk\":-1}\r\nerror transfer_abandoned\r\n";
  const std::string busy = "dwrite root\\ir_list:{\"index\":-1,\"chunk\":-1}\r\nerror list_busy\r\n";
  const auto chunk = [](int index, int k, uint8_t fill) {
    return k == 0 ? chunk_line("ir_list", index, 0, name_area_hex(fill == 0x51 ? "Ours" : "Theirs"))
                  : chunk_line("ir_list", index, k, hex_of(std::vector<uint8_t>(kChunk, fill)));
  };
  const auto next = [](int index, int k) {
    return "dwrite root\\ir_list:{\"index\":" + std::to_string(index) + ",\"chunk\":" + std::to_string(k) + "}";
  };
  struct Step {
    int client;  // 0 or 1
    std::string line;
    std::string reply;
  };
  const struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> names;  // afterwards
    std::vector<uint8_t> fills;      // each position's bytes, 0 for an empty one
    const char* logged;
  } cases[] = {
      {"one client alone",
       {{0, chunk(2, 0, 0x51), next(2, 1)},
        {0, chunk(2, 1, 0x51), next(2, 2)},
        {0, chunk(2, 2, 0x51), status("ir_list", 2)}},
       {"My Cab", "Room", "Ours", ""},
       {0x3c, 0x3b, 0x51, 0},
       ""},
      // A transfer belongs to the client whose chunk 0 began it: another client's chunk 0 meanwhile is refused with
      // list_busy, and so are its later chunks, until it sends its chunk 0 again once the first is stored.
      {"two transfers interleaved",
       {{0, chunk(2, 0, 0x51), next(2, 1)},
        {1, chunk(3, 0, 0x52), busy},
        {0, chunk(2, 1, 0x51), next(2, 2)},
        {1, chunk(3, 1, 0x52), busy},
        {0, chunk(2, 2, 0x51), status("ir_list", 2)},
        {1, chunk(3, 2, 0x52), busy}},
       {"My Cab", "Room", "Ours", ""},
       {0x3c, 0x3b, 0x51, 0},
       "ERROR (NodeList): Transfer of Theirs to root\\ir_list position 3 refused: the list is taking another client's "
       "transfer (to position 2, at its chunk 1); nothing of it is stored, send it again from chunk 0 in 1 s"},
      {"two transfers into one position, the second sent again at once, then once the first is stored",
       {{0, chunk(2, 0, 0x51), next(2, 1)},
        {1, chunk(2, 0, 0x52), busy},
        {1, chunk(2, 0, 0x52), busy},
        {0, chunk(2, 1, 0x51), next(2, 2)},
        {0, chunk(2, 2, 0x51), status("ir_list", 2)},
        {1, chunk(2, 1, 0x52), busy},
        {1, chunk(2, 2, 0x52), busy},
        {1, chunk(2, 0, 0x52), next(2, 1)},
        {1, chunk(2, 1, 0x52), next(2, 2)},
        {1, chunk(2, 2, 0x52), status("ir_list", 2)}},
       {"My Cab", "Room", "Theirs", ""},
       {0x3c, 0x3b, 0x52, 0},
       "ERROR (NodeList): Transfer of Theirs to root\\ir_list position 2 refused: the list is taking another client's "
       "transfer"},
      {"another client's chunk out of turn between two chunks",
       {{0, chunk(2, 0, 0x51), next(2, 1)},
        {1, chunk(2, 1, 0x52), abandoned},
        {0, chunk(2, 1, 0x51), next(2, 2)},
        {0, chunk(2, 2, 0x51), status("ir_list", 2)}},
       {"My Cab", "Room", "Ours", ""},
       {0x3c, 0x3b, 0x51, 0},
       "ERROR (NodeList): Chunk 1 for root\\ir_list position 2 out of turn (its client had no transfer in progress)"},
      {"its own rename between two chunks",
       {{0, chunk(2, 0, 0x51), next(2, 1)},
        {0, chunk(2, 1, 0x51), next(2, 2)},
        {0, chunk_line("ir_list", 1, -1, name_area_hex("Hall")), status("ir_list", 1)},
        {0, chunk(2, 2, 0x51), abandoned}},
       {"My Cab", "Hall", "", ""},
       {0x3c, 0x3b, 0, 0},
       "ERROR (NodeList): Transfer to root\\ir_list position 2 abandoned by a rename of position 1: its chunk 2"},
      {"another client's rename between two chunks",
       {{0, chunk(2, 0, 0x51), next(2, 1)},
        {0, chunk(2, 1, 0x51), next(2, 2)},
        {1, chunk_line("ir_list", 1, -1, name_area_hex("Hall")), status("ir_list", 1)},
        {0, chunk(2, 2, 0x51), status("ir_list", 2)}},
       {"My Cab", "Hall", "Ours", ""},
       {0x3c, 0x3b, 0x51, 0},
       ""},
      {"a swap between two chunks",
       {{0, chunk(2, 0, 0x51), next(2, 1)},
        {0, chunk(2, 1, 0x51), next(2, 2)},
        {1, "dswap root\\ir_list:{\"index\":2,\"index2\":0}", "dswap root\\ir_list:{\"index\":2,\"index2\":0}"},
        {0, chunk(2, 2, 0x51), abandoned}},
       {"", "Room", "My Cab", ""},
       {0, 0x3b, 0x3c, 0},
       "ERROR (NodeList): Transfer of Ours to root\\ir_list position 2 abandoned at chunk 2: a swap or a move put My "
       "Cab there"},
      {"a move between two chunks",
       {{0, chunk(1, 0, 0x51), next(1, 1)},
        {1, "dmove root\\ir_list:{\"index\":3,\"index2\":0}", "dmove root\\ir_list:{\"index\":3,\"index2\":0}"},
        {0, chunk(1, 1, 0x51), abandoned},
        {0, chunk(1, 2, 0x51), abandoned}},
       {"", "My Cab", "Room", ""},
       {0, 0x3c, 0x3b, 0},
       "ERROR (NodeList): Transfer of Ours to root\\ir_list position 1 abandoned at chunk 1: a swap or a move put My "
       "Cab there (its record Room stands at position 2 now)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    Unit u;
    ComInterface iface(&u.root);
    ControlSession sessions[2];
    ASSERT_EQ(upload_response(iface, 0, "My Cab", 0x3c), status("ir_list", 0));
    ASSERT_EQ(upload_response(iface, 1, "Room", 0x3b), status("ir_list", 1));
    LogCapture log;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.line.substr(0, 60));
      EXPECT_EQ(iface.processRequest(step.line, sessions[step.client]), step.reply);
    }
    if (*c.logged != 0) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    } else {
      EXPECT_FALSE(log.contains("ERROR")) << log.text();
    }
    EXPECT_EQ(names(u.irs), c.names);
    for (int p = 0; p < 4; p++) {
      const uint8_t* data = u.irs.dataAt(p);
      const std::vector<uint8_t> wanted(2048, c.fills[static_cast<size_t>(p)]);
      if (c.fills[static_cast<size_t>(p)] == 0) {
        EXPECT_EQ(data, nullptr) << "position " << p;
      } else {
        ASSERT_NE(data, nullptr) << "position " << p;
        EXPECT_EQ(std::vector<uint8_t>(data, data + 2048), wanted) << "position " << p;
      }
    }
  }
}

// A line the list cannot carry out (a position out of range) is answered with the status its client's earlier dwrite
// left, then request_refused: its own, whatever another client's dwrite left since (a rename, a whole write, a chunk 0
// begun); its own chunk 0 refused as busy leaves it none. A client whose link has ended and that comes again on a new
// one has none.
TEST_F(ListRefusalTest, TheStatusOfARefusedLineIsItsClientsOwn) {
  const auto refused = [](int index, int chunk) {
    return "dwrite root\\ir_list:{\"index\":" + std::to_string(index) + ",\"chunk\":" + std::to_string(chunk) +
           "}\r\nerror request_refused\r\n";
  };
  const std::string outOfRange = chunk_line("ir_list", 9, -1, name_area_hex("Far"));
  const auto fill = [](int index, int k, uint8_t byte) {
    return k == 0 ? chunk_line("ir_list", index, 0, name_area_hex(byte == 0x51 ? "Ours" : "Theirs"))
                  : chunk_line("ir_list", index, k, hex_of(std::vector<uint8_t>(kChunk, byte)));
  };
  struct Step {
    int client;  // 0 or 1; 2: client 0's link ends and it comes again on a new one
    std::string line;
    std::string reply;
  };
  const struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {
          "its rename, then another client's rename, then its link ends",
          {{0, chunk_line("ir_list", 1, -1, name_area_hex("Hall")), status("ir_list", 1)},
           {1, chunk_line("ir_list", 0, -1, name_area_hex("Cab")), status("ir_list", 0)},
           {0, outOfRange, refused(1, -1)},
           {1, outOfRange, refused(0, -1)},
           {2, "", ""},
           {0, outOfRange, refused(-1, -1)},
           {1, outOfRange, refused(0, -1)}},
      },
      {
          "its whole write, then another client's chunk 0",
          {{0, fill(2, 0, 0x51), "dwrite root\\ir_list:{\"index\":2,\"chunk\":1}"},
           {0, fill(2, 1, 0x51), "dwrite root\\ir_list:{\"index\":2,\"chunk\":2}"},
           {0, fill(2, 2, 0x51), status("ir_list", 2)},
           {1, fill(3, 0, 0x52), "dwrite root\\ir_list:{\"index\":3,\"chunk\":1}"},
           {0, outOfRange, refused(2, -1)},
           {1, outOfRange, refused(3, 1)}},
      },
      {
          "its rename, then another client's chunk 0, then its own chunk 0 refused as busy",
          {{1, chunk_line("ir_list", 0, -1, name_area_hex("Cab")), status("ir_list", 0)},
           {0, fill(2, 0, 0x51), "dwrite root\\ir_list:{\"index\":2,\"chunk\":1}"},
           {1, outOfRange, refused(0, -1)},
           {1, fill(3, 0, 0x52), "dwrite root\\ir_list:{\"index\":-1,\"chunk\":-1}\r\nerror list_busy\r\n"},
           {1, outOfRange, refused(-1, -1)},
           {0, outOfRange, refused(2, 1)}},
      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    Unit u;
    ComInterface iface(&u.root);
    ControlSession sessions[2];
    ASSERT_EQ(upload_response(iface, 0, "My Cab", 0x3c), status("ir_list", 0));
    ASSERT_EQ(upload_response(iface, 1, "Room", 0x3b), status("ir_list", 1));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.line.substr(0, 60));
      if (step.client == 2) {
        end_change_source(sessions[0].sourceId);
        sessions[0].reset();
        continue;
      }
      EXPECT_EQ(iface.processRequest(step.line, sessions[step.client]), step.reply);
    }
    for (ControlSession& session : sessions) end_change_source(session.sourceId);
  }
}

// A client whose upload stopped part-way (killed, its connection dropped) sends the element again on a new connection:
// the server tells the list that the first connection has gone, so its transfer holds the list no longer, and the
// element is stored at once, with no line naming another client.
TEST_F(ListRefusalTest, AnUploadSentAgainAfterItsConnectionClosedIsStoredAtOnce) {
  TcpUnit unit;
  ASSERT_TRUE(unit.serving());
  const auto chunk = [](int k) {
    return k == 0 ? chunk_line("ir_list", 2, 0, name_area_hex("Ours"))
                  : chunk_line("ir_list", 2, k, hex_of(std::vector<uint8_t>(kChunk, 0x51)));
  };
  LogCapture log;
  {
    auto first = unit.connect();
    EXPECT_EQ(unit.exchange(*first, chunk(0)), "dwrite root\\ir_list:{\"index\":2,\"chunk\":1}");
    EXPECT_EQ(unit.exchange(*first, chunk(1)), "dwrite root\\ir_list:{\"index\":2,\"chunk\":2}");
    ASSERT_TRUE(unit.close(*first)) << "the server did not see the close";
  }
  auto again = unit.connect();
  EXPECT_EQ(unit.exchange(*again, chunk(0)), "dwrite root\\ir_list:{\"index\":2,\"chunk\":1}");
  EXPECT_EQ(unit.exchange(*again, chunk(1)), "dwrite root\\ir_list:{\"index\":2,\"chunk\":2}");
  EXPECT_EQ(unit.exchange(*again, chunk(2)), status("ir_list", 2));
  EXPECT_EQ(names(unit.u.irs), (std::vector<std::string>{"", "", "Ours", ""}));
  const uint8_t* data = unit.u.irs.dataAt(2);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 2048), std::vector<uint8_t>(2048, 0x51));
  EXPECT_TRUE(log.contains("Transfer to root\\ir_list position 2 given up at its chunk 2: its connection closed"))
      << log.text();
  EXPECT_FALSE(log.contains("another")) << log.text();
}

// Every chunk of an element goes on one connection: a client that opens a connection for each request (as a shell
// loop of one-line clients does) cannot send an element. Its chunk 0's connection closes, which gives the transfer
// up, and its chunk 1 comes on a new connection, which has none: transfer_abandoned, however often it sends the
// element again that way. The log says that the connection closed and that the chunk's connection had no transfer;
// nothing is stored.
TEST_F(ListRefusalTest, AClientThatOpensAConnectionPerRequestCannotSendAnElement) {
  TcpUnit unit;
  ASSERT_TRUE(unit.serving());
  LogCapture log;
  for (int attempt = 0; attempt < 3; attempt++) {
    SCOPED_TRACE(attempt);
    for (int k = 0; k <= 2; k++) {
      auto client = unit.connect();
      const std::string reply =
          unit.exchange(*client, k == 0 ? chunk_line("ir_list", 2, 0, name_area_hex("Ours"))
                                        : chunk_line("ir_list", 2, k, hex_of(std::vector<uint8_t>(kChunk, 0x51))));
      EXPECT_EQ(reply, k == 0 ? "dwrite root\\ir_list:{\"index\":2,\"chunk\":1}"
                              : "dwrite root\\ir_list:{\"index\":-1,\"chunk\":-1}\r\nerror transfer_abandoned\r\n");
      ASSERT_TRUE(unit.close(*client)) << "the server did not see the close";
    }
  }
  EXPECT_EQ(names(unit.u.irs), (std::vector<std::string>{"", "", "", ""}));
  EXPECT_TRUE(
      log.contains("W (NodeList): Transfer to root\\ir_list position 2 given up at its chunk 1: its connection "
                   "closed; nothing of it is stored"))
      << log.text();
  EXPECT_TRUE(
      log.contains("ERROR (NodeList): Chunk 1 for root\\ir_list position 2 out of turn (its connection had no "
                   "transfer in progress; every chunk of an element goes on the connection of its chunk 0)"))
      << log.text();
}
