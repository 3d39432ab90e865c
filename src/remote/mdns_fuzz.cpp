// libFuzzer entry: mDNS replies as any host on the link may send them, and candidate lines as a
// viewer may write them. Nothing may crash, read out of bounds or loop; a parsed address must be
// numeric text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "remote/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> pkt(data, size);
  for (const char* name : {"0b9e2e1c-6a0d-4a3e-9d1b-1f2e3d4c5b6a.local", "a.local", "x"}) {
    if (auto addr = krv::mdnsParseReply(pkt, name)) {
      unsigned char buf[16];
      if (::inet_pton(AF_INET, addr->c_str(), buf) != 1 && ::inet_pton(AF_INET6, addr->c_str(), buf) != 1) std::abort();
    }
  }
  std::string line(reinterpret_cast<const char*>(data), size);
  auto host = krv::candidateAddress(line);
  auto swapped = krv::withCandidateAddress(line, "10.0.0.1");
  if (!host.empty() && krv::candidateAddress(swapped) != "10.0.0.1") std::abort();
  return 0;
}
