// The detection HTTP API: status, per-camera settings, the global settings, the clips-folder
// check and the event pages, as plain handlers over the detection manager. Without a manager
// (development mode) every handler answers 404 DETECTION_UNAVAILABLE before reading its body.
// Handlers keep no state and hold no locks; the manager serialises changes.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/http.h"
#include "detection/detect_manager.h"

namespace krv {

inline constexpr std::string_view kDetectionUnavailableText = "фоновая детекция в этом режиме недоступна";
HttpHandler handleDetection(std::shared_ptr<detectManager> m);
HttpHandler handleDetectionCamera(std::shared_ptr<detectManager> m);
HttpHandler handleDetectionSettings(std::shared_ptr<detectManager> m);
HttpHandler handleClipsDirCheck(std::shared_ptr<detectManager> m);
HttpHandler handleDetectionEvents(std::shared_ptr<detectManager> m);

// The error writers (also used by the clip routes). A clips-folder error is clip storage's
// `clipDirError` anywhere along the chain; its code and reason word decide the reply.
void writeDetectErr(HttpResponse& res, const Error& e);
void writeClipDirErr(HttpResponse& res, const Error& e, std::string_view field);

// One eventView as the event page shows it.
OrderedJson eventViewJSON(const eventView& v);

}  // namespace krv
