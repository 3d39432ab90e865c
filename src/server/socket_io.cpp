#include "server/socket_io.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace krv::wire {

bool sendAll(int fd, std::string_view a, std::string_view b, int flags) {
  while (!a.empty() || !b.empty()) {
    iovec iov[2];
    int n = 0;
    if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(n);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = size_t(w);
    size_t fromA = std::min(left, a.size());
    a.remove_prefix(fromA);
    left -= fromA;
    b.remove_prefix(std::min(left, b.size()));
  }
  return true;
}

sendResult sendNow(int fd, std::string& head, std::string_view& body) {
  size_t headOff = 0;
  sendResult r = sendResult::done;
  while (headOff < head.size() || !body.empty()) {
    iovec iov[2];
    int n = 0;
    if (headOff < head.size()) iov[n++] = {head.data() + headOff, head.size() - headOff};
    if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
    ssize_t w;
    if (n == 1) {
      // One piece: the plain send, without a message header and vector for the kernel to copy in.
      w = ::send(fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = size_t(n);
      w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      r = errno == EAGAIN || errno == EWOULDBLOCK ? sendResult::again : sendResult::failed;
      break;
    }
    size_t left = size_t(w);
    size_t fromHead = std::min(left, head.size() - headOff);
    headOff += fromHead;
    body.remove_prefix(left - fromHead);
  }
  head.erase(0, headOff);
  return r;
}

sendResult sendFileNow(int fd, std::string& head, fileSpan& body) {
  while (!head.empty()) {
    ssize_t w = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT | (body.left ? MSG_MORE : 0));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? sendResult::again : sendResult::failed;
    head.erase(0, size_t(w));
  }
  while (body.left > 0) {
    auto off = off_t(body.offset);
    ssize_t w = ::sendfile(fd, body.fd, &off, body.left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? sendResult::again : sendResult::failed;
    if (w == 0) return sendResult::failed;
    body.offset += uint64_t(w);
    body.left -= size_t(w);
  }
  return sendResult::done;
}

readResult waitReadable(int fd, TimePoint deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return readResult::timeout;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return readResult::error;
    if (r == 0) return readResult::timeout;
    return readResult::data;
  }
}

readResult readSome(int fd, std::string& buf, std::optional<TimePoint> deadline, int flags) {
  if (deadline) {
    if (auto w = waitReadable(fd, *deadline); w != readResult::data) return w;
  }
  char tmp[16384];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return readResult::wouldBlock;
    if (n < 0) return readResult::error;
    if (n == 0) return readResult::eof;
    buf.append(tmp, size_t(n));
    // The bytes may be a secret route's body: no copy stays on the stack.
    explicit_bzero(tmp, size_t(n));
    return readResult::data;
  }
}

}  // namespace krv::wire
