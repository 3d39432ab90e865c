#include "cameras/wsdiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "cameras/camurl.h"
#include "cameras/soap.h"
#include "core/task.h"

namespace krv {

std::string probeMessage() {
  unsigned char id[16];
  if (RAND_bytes(id, sizeof id) != 1)
    for (size_t i = 0; i < sizeof id; ++i) id[i] = static_cast<unsigned char>(Clock::now().time_since_epoch().count() >> i);
  static const char* hx = "0123456789abcdef";
  std::string uuid = "uuid:";
  for (unsigned char b : id) {
    uuid += hx[b >> 4];
    uuid += hx[b & 15];
  }
  std::string m = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  m += R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope")"
       R"( xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
       R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
       R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl">)";
  m += "<e:Header><w:MessageID>" + uuid + "</w:MessageID>";
  m += R"(<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)";
  m += R"(<w:Action e:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>)";
  m += "</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>";
  return m;
}

namespace {
void collect(const pugi::xml_node& n, std::vector<std::string>& out) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (localName(c) == "XAddrs") {
      std::string text = c.child_value();
      size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t s = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i == s) break;
        if (auto u = parseCamURL(std::string_view(text).substr(s, i - s)))
          if (auto v4 = ipv4Of(u->host); v4 && isPrivateV4(*v4)) out.push_back(*v4);
      }
    }
    collect(c, out);
  }
}
}  // namespace

std::vector<std::string> parseProbeMatch(std::string_view datagram) {
  std::vector<std::string> out;
  pugi::xml_document d;
  // A malformed datagram still gives what was read before the fault; a DOCTYPE gives nothing.
  d.load_buffer(datagram.data(), datagram.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  for (auto n = d.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype) return out;
  collect(d, out);
  return out;
}

std::vector<std::string> discoverONVIF(const Context& ctx, const std::vector<std::array<unsigned char, 4>>& ifaceIPs,
                                       std::chrono::milliseconds window) {
  std::mutex mu;
  std::set<std::string> found;
  auto one = [&](std::array<unsigned char, 4> ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    std::memcpy(&local.sin_addr, ip.data(), 4);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    // Linux picks a multicast datagram's egress by route, not by the bound address; without
    // this the probe may leave by another interface, or not at all.
    in_addr ifa{};
    std::memcpy(&ifa, ip.data(), 4);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(wsdPort);
    inet_pton(AF_INET, std::string(wsdMulticastAddr).c_str(), &dst.sin_addr);
    std::string probe = probeMessage();
    if (::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) return;
    auto until = Clock::now() + window;
    std::string buf(wsdDatagramBuffer, '\0');
    while (!ctx.done()) {
      auto now = Clock::now();
      if (now >= until) return;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long>(ms, 100)));
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) return;
      auto addrs = parseProbeMatch(std::string_view(buf.data(), static_cast<size_t>(n)));
      std::lock_guard lk(mu);
      for (auto& a : addrs)
        if (found.size() < wsdMaxAddrs) found.insert(std::move(a));
    }
  };
  {
    std::vector<std::jthread> tasks;
    for (auto ip : ifaceIPs) {
      // An interface no thread can be made for is probed here, after the others started.
      if (auto t = startThread([&one, ip] { one(ip); })) tasks.push_back(std::move(*t));
      else one(ip);
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace krv
