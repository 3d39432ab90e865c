// The fake ONVIF device (onvif_fake.h) as a process of its own, for end-to-end tests that start
// the built host:
//
//   onvif_camera --addr IP --port N [--user U --pass P] [--stream RTSP] [--snapshot URL]
//                [--no-motion-topic] [--hold-ms MS]
//
// It answers on IP:N with one profile "main" (stream and snapshot addresses as given), its
// event service at /onvif/events_service and pull points of its own. Pulls with nothing queued
// wait up to --hold-ms (at most the pull's own timeout). Standard input takes one command a
// line: "motion on" and "motion off" queue an IsMotion notification for the next pull, "quit"
// (or the end of input) stops it. Standard output gets "READY <port>" once it listens and then
// "SEEN <action>" for every request, flushed at once.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "fakes/onvif_fake.h"
#include "fakes/tcp_fake.h"

namespace {

std::mutex outMu;
void say(const std::string& s) {
  std::lock_guard lk(outMu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string addr = "127.0.0.1", stream, snapshot;
  int port = 0;
  krvtest::OnvifDevice dev;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "onvif_camera: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--addr") addr = value();
    else if (a == "--port") port = std::stoi(value());
    else if (a == "--user") dev.user = value();
    else if (a == "--pass") dev.pass = value();
    else if (a == "--stream") stream = value();
    else if (a == "--snapshot") snapshot = value();
    else if (a == "--no-motion-topic") dev.motionTopic = false;
    else if (a == "--hold-ms") dev.pullHold = std::chrono::milliseconds(std::stoi(value()));
    else {
      std::fprintf(stderr, "onvif_camera: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  dev.profiles = {{"main", "H264", stream, snapshot}};
  dev.onRequest = [](const std::string& action) { say("SEEN " + action); };
  krvtest::TcpFake http([&dev](krvtest::FakeConn& c) { dev.serve(c); }, port, addr.c_str());
  if (!http.ok()) {
    std::fprintf(stderr, "onvif_camera: cannot listen on %s:%d\n", addr.c_str(), port);
    return 1;
  }
  dev.eventsXAddr = "http://" + addr + ":" + std::to_string(http.port()) + "/onvif/events_service";
  say("READY " + std::to_string(http.port()));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "motion on" || line == "motion off") dev.push({krvtest::motionNote(line == "motion on")});
    else if (line == "quit") break;
  }
  dev.stop();
  return 0;
}
