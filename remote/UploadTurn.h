// Whose application-image upload the unit is taking ("supd " then "upd " pieces, which span requests): the link whose
// start began it (a TCP connection, a client of the serial cable, a Bluetooth central; ChangeSource.h). No piece of
// another link ever goes into it: while it is under way, another link's start and pieces are refused as busy, and
// that client sends its image again a second later. An upload holds the unit only while its link is there and sends
// it bytes: once the link has gone, or for kSilenceUs sent no piece that put bytes into it (an empty piece, or one the
// upload refused, holds nothing), the next link's start gives it up and begins.
//
// The rule alone: the link, the clock and whether an upload is in progress in, a decision out; no sockets, threads or
// files. Each call takes the piece's own mutex: ended() comes on whichever thread closes a link.
#pragma once

#include <cstdint>
#include <mutex>

#include "zuro/NodeList.h"

class UploadTurn {
 public:
  // How long an upload whose link sends it no bytes keeps another link's start out, and how long a client refused as
  // busy waits before it sends again: as for a list's transfer, the other work that spans requests.
  static constexpr int64_t kSilenceUs = NodeList::kTransferSilenceUs;
  static constexpr int64_t kRetryUs = NodeList::kBusyRetryUs;

  // A start ("supd ") from `source` at `now`, with `inProgress` whether the unit holds an unfinished upload. True: it
  // goes on to the upload (which drops the one in progress, if any), and `source` holds the upload once the start is
  // taken (started()). False: another link's upload holds the unit; nothing of it is touched.
  bool mayStart(uint64_t source, int64_t now, bool inProgress);
  // The start of `source` was taken: the upload in progress is its own from now on.
  void started(uint64_t source, int64_t now);
  // Whether the upload last started is `source`'s own (its link's start began it, or both are the unit's own): a
  // start of `source` that mayStart let through drops its own upload in progress, or another link's that holds the
  // unit no longer.
  bool isOwn(uint64_t source) const;
  // What becomes of a piece ("upd ") from `source`. Deciding renews nothing: took() does, once the upload took bytes.
  enum class Piece {
    kTaken,   // it goes to the upload: its link's own, or none is in progress (the upload answers it as such)
    kBusy,    // another link's upload holds the unit: not taken
    kNotOwn,  // another link's upload is in progress, but that link has gone or fell silent: not taken
  };
  Piece piece(uint64_t source, int64_t now, bool inProgress);
  // A piece of `source` at `now` put bytes into the upload: an upload of its own is heard from, and keeps another
  // link's start out for kSilenceUs more.
  void took(uint64_t source, int64_t now);
  // The link has gone: an upload of its own holds the unit no longer.
  void ended(uint64_t source);

 private:
  bool holds(uint64_t source, int64_t now, bool inProgress) const;

  mutable std::mutex mutex_;
  uint64_t owner_ = 0;  // 0: no link's (the unit's own, or none)
  int64_t heard_ = 0;
  bool gone_ = false;
};
