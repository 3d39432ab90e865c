// Fuzz entry point: a camera's SOAP answer. The readers stream resolution uses must take any
// bytes: a media service address always points at the camera's own IP with a usable port, and a
// stream reference has a request path that cannot break the RTSP request line.
#include <cstdlib>
#include <string>

#include "cameras/onvif.h"
#include "cameras/soap.h"
#include "core/text.h"

namespace {

const std::string kCamera = "192.168.1.10";

void checkRef(const std::optional<krv::onvifRef>& r) {
  if (!r) return;
  if (r->port < 1 || r->port > 65535) std::abort();
  if (r->path.empty() || r->path.front() != '/') std::abort();
  for (unsigned char c : r->path)
    if (c <= 0x20 || c == 0x7f || c == '"') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > krv::onvifBodyCap) return 0;  // replies are cut there
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto doc = krv::parseCameraXML(body)) {
    for (auto n = doc->first_child(); n; n = n.next_sibling())
      if (n.type() == pugi::node_doctype) std::abort();
  }
  auto t = krv::parseDateTime(body);
  if (t.utc && !t.envelope) std::abort();
  for (int status : {200, 400, 401, 500}) (void)krv::isAuthFail(status, body);
  if (auto media = krv::capabilitiesMediaURL(body, kCamera)) {
    const std::string base = "http://" + kCamera + ":";
    if (!media->starts_with(base)) std::abort();
    size_t end = media->find('/', base.size());
    std::string port = media->substr(base.size(), end == std::string::npos ? std::string::npos : end - base.size());
    if (!krv::parsePortText(port)) std::abort();
  }
  for (const auto& p : krv::parseProfiles(body)) (void)p;
  std::string uri = krv::parseStreamUri(body);
  checkRef(krv::parseRtspRef(uri));
  // The whole answer read as a reference, too: camera text reaches parseRtspRef unfiltered.
  checkRef(krv::parseRtspRef(body));
  return 0;
}
