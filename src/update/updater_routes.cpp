#include "update/updater_routes.h"

#include "core/reply.h"
#include "core/text.h"

namespace krv {

namespace {

updateStatus offStatus(const updateRouteHooks& h) {
  updateStatus s;
  s.current = h.current;
  return s;
}

void writeStatus(HttpResponse& res, const updateRouteHooks& h, updateStatus s) {
  s.required = h.required && h.required();
  writeJSON(res, 200, updateStatusJson(s));
}

void writeFail(HttpResponse& res, const updateFail& f) { writeJSON(res, f.status, updateFailJson(f)); }

}  // namespace

HttpHandler updateStatusRoute(updateRouteHooks h) {
  return [h](HttpRequest&, HttpResponse& res) { writeStatus(res, h, h.upd ? h.upd->status() : offStatus(h)); };
}

HttpHandler updateCheckRoute(updateRouteHooks h) {
  return [h](HttpRequest& req, HttpResponse& res) {
    if (!h.upd) return writeFail(res, updateFailOf("UPDATE_NONE"));
    auto s = h.upd->checkNow(req.ctx);
    if (!s) return writeFail(res, s.error());
    writeStatus(res, h, *s);
  };
}

HttpHandler updateDownloadRoute(updateRouteHooks h) {
  return [h](HttpRequest&, HttpResponse& res) {
    if (!h.upd) return writeFail(res, updateFailOf("UPDATE_NONE"));
    auto r = h.upd->download();
    if (!r) return writeFail(res, r.error());
    writeJSON(res, r->first, OrderedJson{{"state", r->second}});
  };
}

HttpHandler updateApplyRoute(updateRouteHooks h) {
  return [h](HttpRequest& req, HttpResponse& res) {
    bool confirm = false;
    if (req.body.size() > kApplyBodyMax) return writeCodeErr(res, 400, "BAD_REQUEST", kBadJSONText);
    if (!trimLeftSpace(req.body, jsonSpace).empty()) {
      auto j = parseJson(req.body);
      if (!j || !j->is_object()) return writeCodeErr(res, 400, "BAD_REQUEST", kBadJSONText);
      if (auto c = j->find("confirm"); c != j->end() && !c->is_null()) {
        if (!c->is_boolean()) return writeCodeErr(res, 400, "BAD_REQUEST", kBadJSONText);
        confirm = c->get<bool>();
      }
    }
    if (!h.upd) return writeFail(res, updateFailOf("UPDATE_NONE"));
    std::expected<std::string, updateFail> r;
    if (h.service) {
      auto n = h.notifier ? h.notifier() : std::nullopt;
      r = h.upd->applyViaAgent(confirm, req.peer.session, n ? &*n : nullptr);
    } else {
      r = h.upd->apply(confirm);
    }
    if (!r) return writeFail(res, r.error());
    writeJSON(res, 202, OrderedJson{{"state", *r}});
    if (!h.service && *r == "launching") {
      std::weak_ptr<updater> w = h.upd;
      res.afterWrite = [w] {
        if (auto u = w.lock()) u->scheduleQuit();
      };
    }
  };
}

}  // namespace krv
