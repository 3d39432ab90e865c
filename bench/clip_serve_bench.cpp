// The clip route's server for bench/clip_serve_bench.sh: the real local server with the clip
// routes over the real clip manager, on 127.0.0.1, so that a request pays for the whole path the
// host takes (the id check, the lookup, the ".part" check, the open of the clip in its folder and
// the reply). Not a Google Benchmark: the script drives it with wrk beside nginx serving the same
// file, and prints the ratios.
//
// Usage: clip_serve_bench <data-dir> <port-file>   (serves the clips of "<data-dir>/events/clips",
//        which the manager indexes at its start; writes the chosen port to <port-file>, then
//        serves until stdin closes)
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "clips/clip_manager.h"
#include "clips/clip_serve.h"
#include "core/context.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: clip_serve_bench <data-dir> <port-file>\n");
    return 2;
  }
  krv::clipManagerDeps d;
  d.dataDir = argv[1];
  // Plenty of room: the free-space floor never refuses anything here.
  d.freeFn = [](const std::string&) -> krv::Result<uint64_t> { return uint64_t(1) << 40; };
  d.log = [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); };
  auto m = krv::newClipManager(std::move(d));
  auto [ctx, cancel] = krv::Context::withCancel(krv::Context::background());
  m->start(ctx);  // indexes the folder's clips

  auto rt = std::make_shared<krv::router>();
  for (auto& r : krv::clipRoutes(m)) rt->handle(r.method, r.path, r.handler);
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
  m->stop();
  cancel();
  return 0;
}
