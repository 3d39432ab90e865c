// Fuzz entry point: the JSON bodies of the detection camera and settings routes (the first
// byte picks one), decoded as the handlers decode them and applied to settings in a data
// folder. A refused body gets a 400 with a message; an accepted change either saves what reloads
// the same, or is refused with a message and changes nothing.
#include <cstdlib>
#include <string>

#include "fuzz_dir.h"
#include "core/json.h"
#include "detection/detect_body.h"

namespace {

void refusalHasText(const krv::HttpResponse& res) {
  auto j = krv::parseJson(res.body);
  if (res.status != 400 || !j || !j->is_object() || !j->contains("error")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  krv::HttpRequest req;
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  krv::HttpResponse res;
  auto s = krv::loadDetectSettings(krv::fuzz::freshDataDir());
  const std::string before = krv::readFile(s->path()).value_or("");
  bool changed = false;
  switch (data[0] % 3) {
    case 0: {
      krv::camSettingsPatch p;
      if (!krv::decodeCamSettingsBody(res, req, p)) return refusalHasText(res), 0;
      auto r = s->patchCamera("cam-1", p);
      if (!r && r.error().message().empty()) std::abort();
      if (r && *r != s->camera("cam-1")) std::abort();
      changed = r.has_value();
      break;
    }
    case 1: {
      krv::detectSettingsBody b;
      if (!krv::decodeDetectSettingsBody(res, req, b)) return refusalHasText(res), 0;
      auto st = s->setCloudAndClips(b.cloudUpload, b.retainDays, b.maxBytes);
      if (!st && st.error().message().empty()) std::abort();
      changed = st.has_value();
      break;
    }
    default: {
      std::optional<std::string> path;
      if (!krv::decodeClipsDirBody(res, req, path)) return refusalHasText(res), 0;
      return 0;
    }
  }
  auto again = krv::loadDetectSettings(s->path().substr(0, s->path().rfind('/')));
  if (again->all() != s->all() || again->cloudUploadEnabled() != s->cloudUploadEnabled() ||
      again->clipsConfig().retainDays != s->clipsConfig().retainDays ||
      again->clipsConfig().maxBytes != s->clipsConfig().maxBytes)
    std::abort();
  if (!changed && krv::readFile(s->path()).value_or("") != before) std::abort();
  return 0;
}
