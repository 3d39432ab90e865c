// The LAN scan. The network part runs only inside namespaces made here: a host namespace and a
// camera namespace joined by a veth pair; nothing else is ever probed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "cameras/scan.h"
#include "cameras/scan_api.h"
#include "cameras/wsdiscovery.h"
#include "fakes/netns.h"
#include "fakes/tcp_fake.h"
#include "fakes/wsd_responder.h"
#include "support/eventually.h"

using namespace krv;
using namespace std::chrono_literals;

TEST(Scan, NetworksFromInterfaceAddresses) {
  using A = scanIface;
  struct Case {
    const char* name;
    std::vector<A> addrs;
    std::vector<std::pair<std::string, int>> want;  // iface IP, ones
  } cases[] = {
      {"none private", {{true, false, "8.8.8.8", "255.255.255.0"}, {true, true, "127.0.0.1", "255.0.0.0"}}, {}},
      {"down and loopback skipped",
       {{false, false, "192.168.1.5", "255.255.255.0"}, {true, true, "10.0.0.1", "255.0.0.0"}},
       {}},
      {"no mask skipped", {{true, false, "192.168.1.5", ""}}, {}},
      {"same /24: shorter prefix wins",
       {{true, false, "192.168.1.5", "255.255.255.0"}, {true, false, "192.168.1.9", "255.255.254.0"}},
       {{"192.168.1.5", 23}}},
      {"order of first sight",
       {{true, false, "172.16.4.2", "255.255.0.0"}, {true, false, "10.1.2.3", "255.255.255.0"},
        {true, false, "fe80::1", "ffff:ffff:ffff:ffff::"}, {true, false, "172.32.0.1", "255.255.255.0"}},
       {{"172.16.4.2", 16}, {"10.1.2.3", 24}}},
      {"mapped form counts", {{true, false, "::ffff:192.168.7.7", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00"}}, {{"192.168.7.7", 24}}},
  };
  for (const auto& c : cases) {
    auto nets = subnetsFromAddrs(c.addrs);
    ASSERT_EQ(nets.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < nets.size(); ++i) {
      auto ip = fmt::format("{}.{}.{}.{}", nets[i].ifaceIP[0], nets[i].ifaceIP[1], nets[i].ifaceIP[2], nets[i].ifaceIP[3]);
      EXPECT_EQ(ip, c.want[i].first) << c.name;
      EXPECT_EQ(nets[i].ones, c.want[i].second) << c.name;
      EXPECT_EQ(nets[i].base[2], nets[i].ifaceIP[2]) << c.name;
    }
  }
}

TEST(Scan, OrderAndEmptyReason) {
  EXPECT_TRUE(ipLess("192.168.1.9", "192.168.1.10"));
  EXPECT_FALSE(ipLess("192.168.1.10", "192.168.1.9"));
  EXPECT_TRUE(ipLess("10.0.0.255", "10.0.1.0"));
  // No private interface: nothing is probed at all.
  scanOpts o;
  o.interfaces = [] { return std::vector<scanIface>{{true, true, "127.0.0.1", "255.0.0.0"}}; };
  auto r = scanNetwork(Context::background(), o);
  EXPECT_TRUE(r.cameras.empty());
  EXPECT_EQ(r.reason, "no_private_if");
  EXPECT_EQ(r.subnets, 0);
  EXPECT_EQ(dumpJson(r.toJSON()), R"({"cameras":[],"reason":"no_private_if","subnets":0})");
}

TEST(WsDiscovery, ProbeAndMatches) {
  auto p = probeMessage();
  EXPECT_TRUE(krvtest::WsdResponder::validProbe(p)) << p;
  EXPECT_NE(p.find(R"(<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)"), std::string::npos);
  EXPECT_NE(probeMessage(), p);  // a fresh MessageID each time

  struct Case {
    const char* name;
    std::string datagram;
    std::vector<std::string> want;
  } cases[] = {
      {"filtering",
       "<e:Envelope xmlns:e='x' xmlns:d='y'><e:Body><d:ProbeMatches><d:ProbeMatch><d:XAddrs>"
       "http://192.168.1.20/onvif/device_service  http://8.8.8.8/x\thttp://[fe80::1]/x http://[::ffff:10.0.0.7]:8080/y "
       "http://127.0.0.1/z not-a-url http://172.16.0.9:80/"
       "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>",
       {"192.168.1.20", "10.0.0.7", "172.16.0.9"}},
      {"several matches",
       "<a><b:XAddrs xmlns:b='q'>http://10.0.0.1/</b:XAddrs><c><XAddrs>http://10.0.0.2/</XAddrs></c></a>",
       {"10.0.0.1", "10.0.0.2"}},
      {"broken tail keeps what came before", "<a><XAddrs>http://10.0.0.3/</XAddrs><b></a>", {"10.0.0.3"}},
      {"doctype refused", "<!DOCTYPE a [<!ENTITY x 'http://10.0.0.4/'>]><a><XAddrs>http://10.0.0.5/</XAddrs></a>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProbeMatch(c.datagram), c.want) << c.name;
}

namespace {

// A host namespace and a camera namespace joined by a veth pair.
struct Lab {
  std::string tag = std::to_string(::getpid());
  krvtest::NamedNetns host{"krvdisc-h-" + tag}, cam{"krvdisc-c-" + tag};
  bool ok = false;
  Lab(const std::string& hostCIDR, const std::string& camCIDR) {
    if (!host.ok() || !cam.ok()) return;
    std::string vh = "kdh" + tag, vc = "kdc" + tag;
    ok = krvtest::NamedNetns::run("ip link add " + vh + " type veth peer name " + vc) &&
         krvtest::NamedNetns::run("ip link set " + vh + " netns " + host.name()) &&
         krvtest::NamedNetns::run("ip link set " + vc + " netns " + cam.name()) &&
         krvtest::NamedNetns::run("ip -n " + host.name() + " addr add " + hostCIDR + " dev " + vh) &&
         krvtest::NamedNetns::run("ip -n " + cam.name() + " addr add " + camCIDR + " dev " + vc) &&
         krvtest::NamedNetns::run("ip -n " + host.name() + " link set " + vh + " up") &&
         krvtest::NamedNetns::run("ip -n " + cam.name() + " link set " + vc + " up");
  }
};

// Runs `serve` inside a namespace on its own thread until the returned guard is destroyed.
class Background {
 public:
  Background(const krvtest::NamedNetns& ns, std::function<void(const std::atomic<bool>& stop)> serve) {
    t_ = std::thread([&ns, serve = std::move(serve), this] {
      if (ns.enter()) serve(stop_);
    });
  }
  ~Background() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace

TEST(ScanNetns, FindsPortsAndDiscoveryAndFiltersAddresses) {
  Lab lab("10.1.2.3/24", "10.1.2.20/24");
  if (!lab.ok) GTEST_SKIP() << "cannot make network namespaces here (needs root and iproute2)";
  std::atomic<int> ready{0}, wsdProbes{0}, wsdBad{0};
  Background camera(lab.cam, [&](const std::atomic<bool>& stop) {
    krvtest::TcpFake a([](krvtest::FakeConn&) {}, 554, "0.0.0.0"), b([](krvtest::FakeConn&) {}, 8554, "0.0.0.0");
    krvtest::WsdResponder wsd("10.1.2.20",
                              "http://10.1.2.20/onvif/device_service http://8.8.8.8/onvif http://[2001:db8::1]/onvif "
                              "http://192.168.77.5:8080/onvif");
    ready += a.ok() && b.ok() && wsd.ok();
    while (!stop) std::this_thread::sleep_for(20ms);
    wsdProbes = wsd.probes();
    wsdBad = wsd.badProbes();
  });
  // The host's own address answers too: it must never be tried.
  Background self(lab.host, [&](const std::atomic<bool>& stop) {
    krvtest::TcpFake own([](krvtest::FakeConn&) {}, 554, "10.1.2.3");
    ready += own.ok();
    while (!stop) std::this_thread::sleep_for(20ms);
  });
  krvtest::eventually([&] { return ready >= 2; }, 2s);
  ASSERT_EQ(ready, 2);

  HttpResponse res;
  std::vector<std::string> usage;
  ASSERT_TRUE(krvtest::RunIn(lab.host, [&] {
    scanState st;
    st.record = [&](std::string_view step, std::string_view outcome, std::string_view detail, int n) {
      usage.push_back(fmt::format("{} {} {} {}", step, outcome, detail, n));
    };
    HttpRequest req;
    req.method = "POST";
    req.path = "/api/scan";
    handleScan(st, req, res);
  }));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"cameras":[{"ip":"10.1.2.20","ports":[554,8554],"source":"onvif"},)"
            R"({"ip":"192.168.77.5","ports":[],"source":"onvif"}],"reason":"","subnets":1})"
            "\n");
  EXPECT_EQ(usage, (std::vector<std::string>{"camera_scan found  1"}));
}

TEST(ScanNetns, SilentWideNetworkScansOnlyItsOwn24) {
  Lab lab("10.1.2.3/16", "10.1.9.9/16");
  if (!lab.ok) GTEST_SKIP() << "cannot make network namespaces here (needs root and iproute2)";
  scanResult r;
  auto t0 = Clock::now();
  ASSERT_TRUE(krvtest::RunIn(lab.host, [&] { r = scanNetwork(Context::background()); }));
  auto took = Clock::now() - t0;
  EXPECT_TRUE(r.cameras.empty());
  EXPECT_EQ(r.reason, "wide_mask");
  EXPECT_EQ(r.subnets, 1);
  // 508 connects over 64 workers at 400 ms each, beside the 3 s discovery window: about 3.2 s.
  // A scan that lost its concurrency would take minutes; this bound only catches that.
  EXPECT_LT(took, 10s);
}

TEST(ScanNetns, CancelStopsTheScan) {
  Lab lab("10.1.2.3/24", "10.1.2.20/24");
  if (!lab.ok) GTEST_SKIP() << "cannot make network namespaces here (needs root and iproute2)";
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto t0 = Clock::now();
  ASSERT_TRUE(krvtest::RunIn(lab.host, [&] { (void)scanNetwork(ctx); }));
  stopper.join();
  EXPECT_LT(Clock::now() - t0, 2s);
}
