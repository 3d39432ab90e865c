// Fuzz entry point: a stream typed by the user, with a user name and password (the input's
// first three lines). An accepted value always gives go2rtc an address for the camera's own IP
// and a usable port, written in printable ASCII, with a request path that starts with "/".
#include <cstdlib>
#include <string>

#include "cameras/camurl.h"
#include "cameras/manualstream.h"
#include "fuzz_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto part = krv::fuzz::lines<3>(data, size);
  const std::string ip = "192.168.1.10";
  auto m = krv::parseManualStream(part[0], ip, 554, part[1], part[2]);
  if (!m) {
    if (m.error().message().empty()) std::abort();
    return 0;
  }
  if (m->port < 1 || m->port > 65535) std::abort();
  if (m->reqPath.empty() || m->reqPath.front() != '/') std::abort();
  if (!m->rtspURL.starts_with("rtsp://")) std::abort();
  for (unsigned char c : m->rtspURL)
    if (c <= 0x20 || c >= 0x7f) std::abort();
  auto u = krv::parseCamURL(m->rtspURL);
  if (!u || u->host != ip) std::abort();
  // Re-read, the stored address gives back the credentials and port it was built from (a
  // password without a user name is not written).
  if (u->hasUser != !m->user.empty()) std::abort();
  auto ends = krv::streamEnds(m->rtspURL);
  if (!m->user.empty() && (ends.user != m->user || ends.pass != m->pass)) std::abort();
  if (krv::streamPort(m->rtspURL) != m->port) std::abort();
  return 0;
}
