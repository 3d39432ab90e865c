// Fuzz entry point: a camera's answers on the event service (capabilities, event properties,
// PullMessages) and the addresses it hands back. Every reader takes any bytes; an accepted
// address always names the camera's own IP over plain HTTP and passes the check again.
#include <cstdlib>
#include <string>

#include "cameras/onvif.h"
#include "cameras/onvif_events.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > krv::onvifBodyCap) return 0;  // replies are cut there
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string ip = "192.168.1.10";
  (void)krv::hasMotionTopic(body);
  (void)krv::parseMotionMessages(body);
  std::string xaddr = krv::xmlFindUnder(body, "Events", "XAddr");
  for (std::string_view addr : {std::string_view(xaddr), body}) {
    auto u = krv::cameraURLCheck(ip, addr, false);
    if (!u) continue;
    if (!u->starts_with("http://" + ip)) std::abort();
    // Checked again, the address stands (white space the query or path ended with is trimmed).
    auto again = krv::cameraURLCheck(ip, *u, false);
    if (!again || *again != krv::trimSpace(*u)) std::abort();
  }
  return 0;
}
