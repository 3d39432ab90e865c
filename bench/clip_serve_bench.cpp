// The clip route's server for bench/clip_serve_bench.sh: the real local server with the clip
// routes over one clip file, on 127.0.0.1. Not a Google Benchmark: the script drives it with wrk
// beside nginx serving the same file, and prints the ratios.
//
// Usage: clip_serve_bench <folder> <port-file>   (serves "<folder>/<id>.mp4" for any valid id;
//        writes the chosen port to <port-file>, then serves until stdin closes)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "clips/clip_serve.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/server.h"

namespace {

// Every id opens the one file, as the manager would hand out a finished clip.
class oneClip : public krv::clipAccess {
 public:
  explicit oneClip(std::string dir) : dir_(std::move(dir)) {}
  krv::Result<krv::clipOpen> openForRead(const std::string& id) override {
    int fd = ::open((dir_ + "/" + id + ".mp4").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(krv::Error::lastOS("open"));
    return krv::clipOpen(fd, [] {});
  }
  krv::Status remove(const std::string&) override { return krv::fail(krv::Error::text("read-only")); }
  int64_t storedPreMS(const std::string&) override { return 0; }

 private:
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: clip_serve_bench <folder> <port-file>\n");
    return 2;
  }
  auto rt = std::make_shared<krv::router>();
  for (auto& r : krv::clipRoutes(std::make_shared<oneClip>(argv[1]))) rt->handle(r.method, r.path, r.handler);
  auto l = krv::listenLoopback("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().message().c_str());
    return 1;
  }
  std::ofstream(argv[2]) << l->port() << "\n";
  krv::httpServer srv([rt](krv::HttpRequest& q, krv::HttpResponse& s) { rt->dispatch(q, s); });
  if (auto st = srv.start(std::move(*l)); !st) {
    std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
    return 1;
  }
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  srv.shutdown(std::chrono::seconds(2));
  return 0;
}
