// Fuzz entry point: the JSON bodies of the camera add and edit routes (the first byte picks the
// route), run against a table with one camera and no go2rtc, so nothing is ever dialled. Every
// refusal is a JSON error with a message; an edit is only kept when it leaves the camera's
// address alone (anything else needs go2rtc), and a kept label is clean.
#include <cstdlib>
#include <string>

#include "cameras/camera_api.h"
#include "core/text.h"

namespace {

const std::string kName = "cam-192-168-1-10";

void addCamera(krv::camTable& t) {
  krv::camera c;
  c.name = kName;
  c.label = "Двор";
  c.ip = "192.168.1.10";
  c.port = 554;
  c.path = "/stream1";
  c.rtspURL = "rtsp://admin:secret@192.168.1.10:554/stream1";
  c.hasSub = true;
  c.subPath = "/stream2";
  c.subRtspURL = "rtsp://admin:secret@192.168.1.10:554/stream2";
  t.cams[kName] = std::make_shared<const krv::camera>(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  krv::camTable t;
  addCamera(t);
  krv::camApi api{t, {}};
  api.hooks.record = [](std::string_view step, std::string_view outcome, std::string_view, int) {
    if (step.empty() || outcome.empty()) std::abort();
  };
  krv::HttpRequest req;
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  krv::HttpResponse res;
  const bool patch = data[0] & 1;
  if (patch) {
    req.pathParams["name"] = kName;
    api.patchCamera(req, res);
  } else {
    api.addCamera(req, res);
  }

  auto j = krv::parseJson(res.body);
  if (!j || !j->is_object()) std::abort();
  if (res.status != 200) {
    auto msg = krv::member<std::string>(*j, "error");
    if (!msg || msg->empty() || !krv::member<std::string>(*j, "code")) std::abort();
    return 0;
  }
  // An add always needs go2rtc; an edit that got through changed nothing go2rtc serves.
  if (!patch) std::abort();
  if (krv::member<std::string>(*j, "ip") != "192.168.1.10" || krv::member<int>(*j, "port") != 554) std::abort();
  // A kept label holds no control character and at most 64 code points (it is not trimmed
  // again once the controls are gone, so cleaning it twice may differ).
  auto label = krv::member<std::string>(*j, "label");
  if (!label) std::abort();
  size_t points = 0;
  for (size_t i = 0; i < label->size(); ++points) {
    auto [c, len] = krv::decodeUTF8(*label, i);
    if (len == 0 || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) std::abort();
    i += len;
  }
  if (points > 64) std::abort();
  auto kept = t.find(kName);
  if (!kept || kept->rtspURL != "rtsp://admin:secret@192.168.1.10:554/stream1" || !kept->hasSub) std::abort();
  return 0;
}
