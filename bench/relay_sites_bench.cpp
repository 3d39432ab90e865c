// The homes relay's rewrite (`dropSelfHosts`) of a 4 MiB homes document against nlohmann's own
// parse and dump of the same bytes: the median time of each over several rounds and the peak
// heap bytes each holds beyond what was live before it began. Goals: at most 1.5x the time and
// 2x the peak memory.
//
//   relay_sites_bench [rounds]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cloud/relays.h"
#include "core/json.h"

namespace {
std::atomic<int64_t> gLive{0}, gPeak{0};
void track(void* p) {
  int64_t now = gLive.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                int64_t(malloc_usable_size(p));
  int64_t pk = gPeak.load(std::memory_order_relaxed);
  while (now > pk && !gPeak.compare_exchange_weak(pk, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  track(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using Clk = std::chrono::steady_clock;

// A homes document of about `target` bytes: sites with computers, each with cameras, with
// 64-bit times, decimals, Cyrillic labels and one `is_self` computer per site.
std::string homes(size_t target) {
  std::string s = "{\"sites\":[";
  for (int site = 0; s.size() < target; site++) {
    if (site) s += ',';
    s += "{\"id\":\"site-" + std::to_string(site) + "\",\"name\":\"Дом " + std::to_string(site) + "\",\"hosts\":[";
    for (int h = 0; h < 6; h++) {
      if (h) s += ',';
      s += "{\"id\":\"host-" + std::to_string(site) + "-" + std::to_string(h) + "\",\"name\":\"Компьютер \\\"" +
           std::to_string(h) + "\\\"\",\"online\":" + (h % 2 ? "true" : "false") +
           ",\"is_self\":" + (h == 3 ? "true" : "false") + ",\"last_seen_at\":1734000000123,\"cameras\":[";
      for (int c = 0; c < 4; c++) {
        if (c) s += ',';
        s += "{\"id\":\"0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + c) +
             "\",\"label\":\"Камера у входа\",\"model\":\"IPC-2\",\"capabilities\":[\"ptz\",\"audio\"],"
             "\"status\":\"online\",\"fps\":12.50,\"big\":123456789012345678901234}";
      }
      s += "]}";
    }
    s += "]}";
  }
  s += "],\"generated_at\":1734000000123}";
  return s;
}

struct figure {
  double ms;
  int64_t peak;
};

template <class F>
figure measure(int rounds, F f) {
  std::vector<double> t;
  int64_t peak = 0;
  for (int r = 0; r < rounds; r++) {
    int64_t base = gLive.load();
    gPeak.store(base);
    auto a = Clk::now();
    size_t n = f();
    auto b = Clk::now();
    if (n == 0) std::abort();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    peak = std::max(peak, gPeak.load() - base);
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], peak};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  std::string doc = homes(4u << 20);
  auto ours = measure(rounds, [&] {
    auto r = krv::dropSelfHosts(doc);
    return r ? r->size() : 0;
  });
  auto ref = measure(rounds, [&] {
    auto j = krv::Json::parse(doc);
    return j.dump(-1, ' ', false, krv::Json::error_handler_t::replace).size();
  });
  std::printf("document: %zu bytes, %d rounds\n", doc.size(), rounds);
  std::printf("dropSelfHosts:        %8.2f ms  peak %8.2f MiB\n", ours.ms, double(ours.peak) / (1 << 20));
  std::printf("nlohmann parse+dump:  %8.2f ms  peak %8.2f MiB\n", ref.ms, double(ref.peak) / (1 << 20));
  std::printf("time ratio %.2f (goal <= 1.5), peak memory ratio %.2f (goal <= 2)\n", ours.ms / ref.ms,
              double(ours.peak) / double(ref.peak));
}
