// The server's reads and writes on a connection's socket, for its threads (blocking, with a
// deadline) and for its event loops (MSG_DONTWAIT). The socket itself stays blocking; a loop
// asks per call not to wait.
//
// Internal to src/server: the connection loop's files use it, no other module does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace krv::wire {

// Writes all of the buffers; false when the peer has gone. MSG_MORE in `flags` holds a short
// write back for what follows (a file range sent with sendfile).
bool sendAll(int fd, std::string_view a, std::string_view b = {}, int flags = 0);

enum class sendResult { done, again, failed };

// Writes what the socket takes now of `head` and then `body`, consuming both (an event loop's
// write: `again` when the socket is full).
sendResult sendNow(int fd, std::string& head, std::string_view& body);

// A range of a file still to be sent.
struct fileSpan {
  int fd = -1;
  uint64_t offset = 0;
  size_t left = 0;
};

// As sendNow, with the body taken from a file (sendfile): the head goes first, held back
// (MSG_MORE) to leave with the file's first bytes. The socket must be non-blocking (sendfile has
// no flag of its own for it). A file that ends before the range does is `failed`.
sendResult sendFileNow(int fd, std::string& head, fileSpan& body);

enum class readResult { data, eof, timeout, error, wouldBlock };

// Waits until fd has something to read (data, or its end) or the deadline passes.
readResult waitReadable(int fd, TimePoint deadline);

// Reads what is there, appended to `buf`; with a deadline, waits at most until it. With
// MSG_DONTWAIT in `flags` (an event loop's read), nothing there is `wouldBlock`. No copy of the
// bytes stays on the stack (they may be a secret route's body).
readResult readSome(int fd, std::string& buf, std::optional<TimePoint> deadline, int flags = 0);

}  // namespace krv::wire
