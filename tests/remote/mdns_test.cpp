// The query-only mDNS packets: questions we send and the replies we accept.
#include <gtest/gtest.h>

#include "remote/mdns.h"

namespace krv {
namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void putName(bytes& b, std::string_view name) {
  size_t s = 0;
  while (s < name.size()) {
    size_t d = name.find('.', s);
    if (d == std::string_view::npos) d = name.size();
    b.push_back(uint8_t(d - s));
    b.insert(b.end(), name.begin() + s, name.begin() + d);
    s = d + 1;
  }
  b.push_back(0);
}
// A reply header with the given counts.
bytes header(uint16_t qd, uint16_t an, uint16_t ar = 0, uint8_t flags = 0x84) {
  bytes b = {0, 0, flags, 0};
  put16(b, qd);
  put16(b, an);
  put16(b, 0);
  put16(b, ar);
  return b;
}
void putRR(bytes& b, uint16_t type, uint16_t cls, bytes rdata) {
  put16(b, type);
  put16(b, cls);
  b.insert(b.end(), {0, 0, 0, 120});
  put16(b, uint16_t(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
}

const std::string host = "0b9e2e1c-6a0d-4a3e-9d1b-1f2e3d4c5b6a.local";

TEST(MdnsQuery, OneQuestionForTheNameAskingForAMulticastReply) {
  auto q = mdnsQuery(host, mdnsTypeAAAA);
  bytes want = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  putName(want, host);
  put16(want, 28);
  put16(want, 1);
  EXPECT_EQ(q, want);
  EXPECT_TRUE(mdnsQuery("", mdnsTypeA).empty());
  EXPECT_TRUE(mdnsQuery("a..local", mdnsTypeA).empty());
  EXPECT_TRUE(mdnsQuery(std::string(64, 'a') + ".local", mdnsTypeA).empty());
  EXPECT_TRUE(mdnsQuery(std::string(250, 'a').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".") + ".local", mdnsTypeA).empty());
}

TEST(MdnsReply, TakesTheAddressOfTheAskedNameOnly) {
  struct tc {
    const char* what;
    bytes pkt;
    std::optional<std::string> want;
  };
  std::vector<tc> cases;
  {
    bytes b = header(0, 1);
    putName(b, host);
    putRR(b, 1, 0x8001, {10, 9, 0, 7});  // cache-flush bit set, as responders send it
    cases.push_back({"A answer", b, "10.9.0.7"});
  }
  {
    bytes b = header(0, 1);
    std::string upper = host;
    for (auto& c : upper) c = char(std::toupper(c));
    putName(b, upper);
    putRR(b, 28, 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    cases.push_back({"AAAA answer, name in other case", b, "fe80::1"});
  }
  {
    // The question echoed, then an answer whose name points back at it.
    bytes b = header(1, 1);
    putName(b, host);
    put16(b, 1);
    put16(b, 1);
    b.insert(b.end(), {0xC0, 12});
    putRR(b, 1, 1, {10, 9, 0, 8});
    cases.push_back({"compressed name", b, "10.9.0.8"});
  }
  {
    bytes b = header(0, 2);
    putName(b, "other.local");
    putRR(b, 1, 1, {10, 9, 0, 9});
    putName(b, host);
    putRR(b, 16, 1, {3, 'a', 'b', 'c'});  // TXT, skipped
    cases.push_back({"other name and other type", b, std::nullopt});
  }
  {
    bytes b = header(0, 0, 1);
    putName(b, host);
    putRR(b, 1, 1, {10, 9, 0, 10});
    cases.push_back({"additional section", b, "10.9.0.10"});
  }
  {
    bytes b = header(0, 1, 0, 0x00);
    putName(b, host);
    putRR(b, 1, 1, {10, 9, 0, 11});
    cases.push_back({"a question packet carrying an answer", b, std::nullopt});
  }
  {
    bytes b = header(0, 1);
    putName(b, host);
    putRR(b, 1, 1, {10, 9, 0});
    cases.push_back({"A of three bytes", b, std::nullopt});
  }
  {
    bytes b = header(0, 1);
    b.insert(b.end(), {0xC0, 12});  // points at itself
    putRR(b, 1, 1, {10, 9, 0, 12});
    cases.push_back({"pointer loop", b, std::nullopt});
  }
  {
    bytes b = header(0, 1);
    putName(b, host);
    put16(b, 1);
    put16(b, 1);
    b.insert(b.end(), {0, 0, 0, 120});
    put16(b, 400);  // rdata past the end
    b.insert(b.end(), {10, 9, 0, 13});
    cases.push_back({"rdata past the end", b, std::nullopt});
  }
  cases.push_back({"short header", bytes{0, 0, 0x84}, std::nullopt});
  for (auto& c : cases) EXPECT_EQ(mdnsParseReply(c.pkt, host), c.want) << c.what;
}

TEST(MdnsCandidate, AddressFieldIsReplacedInPlace) {
  std::string line = "candidate:1 1 udp 2122260223 " + host + " 54321 typ host generation 0";
  EXPECT_EQ(candidateAddress(line), host);
  EXPECT_EQ(withCandidateAddress(line, "10.9.0.7"), "candidate:1 1 udp 2122260223 10.9.0.7 54321 typ host generation 0");
  EXPECT_EQ(candidateAddress("candidate:1 1 udp"), "");
  EXPECT_EQ(candidateAddress("candidate:1 1 udp 1 addr"), "");
  EXPECT_EQ(withCandidateAddress("garbage", "10.9.0.7"), "garbage");
}

}  // namespace
}  // namespace krv
