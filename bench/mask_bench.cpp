// maskURL runs on every error reply and every logged URL. This bench sets its cost on a 200-byte
// text beside a plain copy of the same text (the floor: the caller's copy it replaces), prints
// the ratio, and counts heap allocations of the in-place form on a text with nothing to mask,
// which must be zero.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "alloc_count.h"
#include "core/mask.h"

namespace {

std::string pad200(std::string s) {
  while (s.size() < 200) s += " ...";
  s.resize(200);
  return s;
}

// A typical log or error text: a camera address without credentials, Russian text around it.
const std::string plainText =
    pad200("камеры: поток rtsp://10.0.0.5:554/Streaming/Channels/101 не отвечает (таймаут 5 с), "
           "повтор через http://127.0.0.1:1984/api/streams?src=cam-10-0-0-5");
// The same shape with a password in the address.
const std::string secretText =
    pad200("камеры: поток rtsp://admin:s3cr3t@10.0.0.5:554/Streaming/Channels/101 не отвечает (таймаут 5 с), "
           "повтор через http://127.0.0.1:1984/api/streams?src=cam-10-0-0-5");

void BM_CopyText(benchmark::State& st) {
  for (auto _ : st) {
    std::string copy = plainText;
    benchmark::DoNotOptimize(copy.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(plainText.size()));
}
BENCHMARK(BM_CopyText);

void BM_MaskURLNothingToMask(benchmark::State& st) {
  for (auto _ : st) {
    std::string out = krv::maskURL(plainText);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(plainText.size()));
}
BENCHMARK(BM_MaskURLNothingToMask);

void BM_MaskURLWithPassword(benchmark::State& st) {
  for (auto _ : st) {
    std::string out = krv::maskURL(secretText);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(secretText.size()));
}
BENCHMARK(BM_MaskURLWithPassword);

// The in-place form on an unchanged text: the allocation count per call is reported.
void BM_MaskURLInPlaceUnchanged(benchmark::State& st) {
  std::string text = plainText;
  long before = gAllocs.load();
  for (auto _ : st) {
    bool changed = krv::maskURLInPlace(text);
    benchmark::DoNotOptimize(changed);
  }
  st.counters["allocs_per_call"] =
      benchmark::Counter(double(gAllocs.load() - before) / double(st.iterations()));
}
BENCHMARK(BM_MaskURLInPlaceUnchanged);

void BM_MaskSecret(benchmark::State& st) {
  for (auto _ : st) {
    std::string out = krv::maskSecret(secretText, "s3cr3t");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MaskSecret);

// Keeps each run's time so the ratios can be printed after the table.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
      if (auto it = r.counters.find("allocs_per_call"); it != r.counters.end()) allocs = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times, cpu;  // wall clock; CPU time (steadier on a shared machine)
  double allocs = -1;
};

}  // namespace


int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto t = [&](const char* name) { return rep.times.count(name) ? rep.times[name] : 0.0; };
  auto c = [&](const char* name) { return rep.cpu.count(name) ? rep.cpu[name] : 0.0; };
  double copy = t("BM_CopyText"), copyCPU = c("BM_CopyText");
  if (copy > 0 && copyCPU > 0) {
    std::printf("\nmaskURL / copy of the same 200-byte text (goal <= 3.0), wall clock and CPU time:\n");
    std::printf("  nothing to mask: %.2fx  cpu %.2fx\n", t("BM_MaskURLNothingToMask") / copy,
                c("BM_MaskURLNothingToMask") / copyCPU);
    std::printf("  with a password: %.2fx  cpu %.2fx\n", t("BM_MaskURLWithPassword") / copy,
                c("BM_MaskURLWithPassword") / copyCPU);
  }
  if (rep.allocs >= 0) std::printf("allocations per in-place call on an unchanged text: %.3f (goal 0)\n", rep.allocs);
  benchmark::Shutdown();
  return 0;
}
