// The proxied live views by stream name. go2rtc's DELETE "/api/streams" only unlists a stream:
// its producer, and the camera connection behind it, live on while consumers read it. A deleted
// camera or a new stream address therefore ends the views of that name here; their sockets to
// go2rtc close, and go2rtc drops the producer.
//
// A view holds its `viewRegistry::entry` for as long as its copy runs: an eventfd, registered
// under the stream name, that turns readable once the view is to end; the copy loop polls it
// beside its sockets (it serves as the loop's cancellation wake as well). `end` marks every view
// of a name while it holds the registry's lock: one non-blocking write to each eventfd, no
// callback and no other lock. An entry leaves the table under the same lock before its eventfd
// is closed, so `end` never writes to a closed or reused descriptor. A view registered after
// `end` is not marked: it was admitted after the change, and its go2rtc request follows it.
//
// Every method is safe from any thread; entries may outlive the registry.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace krv {

class viewRegistry {
  struct table {
    mutable std::mutex mu;
    std::multimap<std::string, int, std::less<>> views;  // stream name -> the view's eventfd
  };

 public:
  class entry {
   public:
    ~entry();
    entry(const entry&) = delete;
    entry& operator=(const entry&) = delete;
    // Readable once the view is to end; also written by the owner's own wake-ups.
    int fd() const { return fd_; }

   private:
    friend class viewRegistry;
    entry(std::shared_ptr<table> t, std::multimap<std::string, int, std::less<>>::iterator at, int fd)
        : t_(std::move(t)), at_(at), fd_(fd) {}
    std::shared_ptr<table> t_;
    std::multimap<std::string, int, std::less<>>::iterator at_;
    int fd_;
  };

  viewRegistry() : t_(std::make_shared<table>()) {}

  // Registers a view of `stream`; the error when no eventfd can be made.
  Result<std::unique_ptr<entry>> add(const std::string& stream);
  // Marks every view of `stream` to end; returns how many were marked.
  size_t end(std::string_view stream);
  // The views of `stream` registered now.
  size_t count(std::string_view stream) const;

 private:
  std::shared_ptr<table> t_;
};

}  // namespace krv
