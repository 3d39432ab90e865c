#include "server/view_registry.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>

namespace krv {

viewRegistry::entry::~entry() {
  {
    std::lock_guard lk(t_->mu);
    t_->views.erase(at_);
  }
  ::close(fd_);
}

Result<std::unique_ptr<viewRegistry::entry>> viewRegistry::add(const std::string& stream) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(Error::lastOS("eventfd"));
  std::lock_guard lk(t_->mu);
  auto at = t_->views.emplace(stream, fd);
  return std::unique_ptr<entry>(new entry(t_, at, fd));
}

size_t viewRegistry::end(std::string_view stream) {
  std::lock_guard lk(t_->mu);
  size_t n = 0;
  for (auto [it, last] = t_->views.equal_range(stream); it != last; ++it, ++n) {
    uint64_t one = 1;
    // A full counter (never reached: one write per end) would leave it readable all the same.
    (void)!::write(it->second, &one, sizeof one);  // a full eventfd is already raised
  }
  return n;
}

size_t viewRegistry::count(std::string_view stream) const {
  std::lock_guard lk(t_->mu);
  auto [first, last] = t_->views.equal_range(stream);
  return static_cast<size_t>(std::distance(first, last));
}

}  // namespace krv
