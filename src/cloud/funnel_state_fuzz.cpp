// Fuzz entry point: funnel-state.json as found in the data folder. Loading takes any bytes; the
// state it settles on (after any rewrite) is what the next start reads, and a read-only state
// leaves the file as it was.
#include <cstdlib>
#include <string>

#include "cloud/funnel.h"
#include "fuzz_dir.h"

namespace {

krv::funnelReporter::snapshot load(const std::string& dir) {
  krv::funnelReporter::options o;
  o.dataDir = dir;
  o.version = "1.4.0";
  o.getenv = [](const char*) -> const char* { return nullptr; };
  o.random = [](unsigned char* out, size_t n) -> krv::Status {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 37 + 11);
    return {};
  };
  krv::funnelReporter f(krv::Context::background(), std::move(o));
  f.close();
  return f.peek();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& dir = krv::fuzz::dataDirWith("funnel-state.json", text);
  auto first = load(dir);
  if (first.readOnly) {
    if (krv::readFile(krv::joinPath(dir, "funnel-state.json")).value_or("") != text) std::abort();
    return 0;
  }
  auto next = load(dir);
  if (next.readOnly || next.consent != first.consent || next.installKind != first.installKind ||
      next.consentOutcome != first.consentOutcome || next.funnelID != first.funnelID || next.isTest != first.isTest ||
      next.consentSent != first.consentSent || next.consentReported != first.consentReported ||
      next.seen != first.seen || next.pending != first.pending)
    std::abort();
  return 0;
}
