// Fuzz entry point: the small files and texts a user's own programs hand the host, picked by the
// input's first byte; the rest is
//   0: owner.json of the service: a SID that reads is one the file writes back to itself;
//   1: ui-state.json: a member set over any file reads back as set and the file stays an object,
//      except that a file a newer version wrote (a version above 1) is left byte for byte;
//   2: the development camera file: 1 to 32 cameras, each with a trimmed address of its own and a
//      retry count of at least 0 (the camera API judges the rest when the camera is added);
//   3: the window child's standard input: the window opens only for an acceptable session address
//      and a site base that is empty or valid.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cameras/devcameras.h"
#include "core/json.h"
#include "core/safeurl.h"
#include "core/text.h"
#include "desktop/proc_window.h"
#include "desktop/entry_points.h"
#include "desktop/shell.h"
#include "fuzz_dir.h"
#include "service/owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      if (auto sid = krv::parseOwnerFile(rest)) {
        if (krv::parseOwnerFile(krv::ownerFileBytes(*sid)) != sid) std::abort();
      }
      break;
    case 1: {
      const std::string& dir = krv::fuzz::dataDirWith(krv::kUIStateFile, rest);
      const std::string path = krv::joinPath(dir, krv::kUIStateFile);
      auto before = krv::parseJson(rest);
      bool newer = before && before->is_object() && before->contains("version") &&
                   (*before)["version"].is_number() && (*before)["version"].get<double>() > 1;
      (void)krv::uiStateBool(dir, "windowSeen", false);
      krv::setUIStateBool(dir, "trayHinted", true);
      if (newer) {
        if (krv::readFile(path).value_or("") != rest) std::abort();
        break;
      }
      if (!krv::uiStateBool(dir, "trayHinted", false)) std::abort();
      auto j = krv::parseJson(krv::readFile(path).value_or(""));
      if (!j || !j->is_object()) std::abort();
      break;
    }
    case 2: {
      auto cams = krv::parseDevCameras(rest);
      if (!cams) {
        if (cams.error().message().empty()) std::abort();
        break;
      }
      if (cams->empty() || cams->size() > 32) std::abort();
      for (size_t i = 0; i < cams->size(); ++i) {
        const auto& c = (*cams)[i];
        if (krv::trimSpace(c.IP) != c.IP || c.Retry < 0) std::abort();
        for (size_t k = 0; k < i; ++k)
          if (krv::canonIP((*cams)[k].IP).text == krv::canonIP(c.IP).text) std::abort();
        (void)krv::devLabel(i, c);
        (void)krv::devFingerprint(c);
      }
      break;
    }
    default: {
      const std::string& dir = krv::fuzz::dataDirWith("stdin", rest);
      std::FILE* in = std::fopen(krv::joinPath(dir, "stdin").c_str(), "rb");
      if (!in) std::abort();
      int code = krv::windowOnlyRun(in, [](const std::string& url, const std::string& base) {
        if (!krv::acceptableSessionURL(url)) std::abort();
        if (!base.empty() && krv::validSiteBase(base) != base) std::abort();
        return 0;
      });
      std::fclose(in);
      if (code != 0 && code != 1) std::abort();
      break;
    }
  }
  return 0;
}
