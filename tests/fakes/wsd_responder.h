// A WS-Discovery responder for tests: a UDP socket on port 3702 that joins 239.255.255.250 on
// one interface address, checks each Probe (MessageID "uuid:" + 32 hex, Types
// "dn:NetworkVideoTransmitter") and answers unicast with a ProbeMatches envelope naming the
// given XAddrs. Runs on its own thread until destroyed; create it from a thread inside the
// namespace it should serve.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>

namespace krvtest {

class WsdResponder {
 public:
  WsdResponder(const std::string& ifaceIP, std::string xaddrs) : xaddrs_(std::move(xaddrs)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3702);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    inet_pton(AF_INET, ifaceIP.c_str(), &m.imr_interface);
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    if (ok_) t_ = std::thread([this] { loop(); });
  }
  ~WsdResponder() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int probes() const { return probes_; }
  int badProbes() const { return bad_; }

  static bool validProbe(const std::string& p) {
    auto id = p.find("<w:MessageID>uuid:");
    if (id == std::string::npos) return false;
    std::string hex = p.substr(id + 18, 32);
    if (hex.size() != 32) return false;
    for (char c : hex)
      if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    if (p.compare(id + 50, 14, "</w:MessageID>") != 0) return false;
    return p.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>") != std::string::npos &&
           p.find("xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"") != std::string::npos;
  }

 private:
  void loop() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      ++probes_;
      if (!validProbe(std::string(buf, static_cast<size_t>(n)))) {
        ++bad_;
        continue;
      }
      std::string reply =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
          "xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>"
          "<wsdd:Types>dn:NetworkVideoTransmitter</wsdd:Types><wsdd:XAddrs>" +
          xaddrs_ + "</wsdd:XAddrs></wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string xaddrs_;
  std::atomic<bool> stop_{false};
  std::atomic<int> probes_{0}, bad_{0};
  std::thread t_;
};

}  // namespace krvtest
