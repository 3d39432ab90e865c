// One attempt of the development loader: POST the camera to the host's own camera API, exactly
// as the interface would, with a client that uses no proxy and follows no redirect.
#include "cameras/devcameras.h"
#include "core/devclient.h"
#include "core/files.h"
#include "core/json.h"

namespace krv {

// An attempt may take as long as the slowest camera search.
constexpr auto devAttemptLimit = std::chrono::minutes(10);

devResult devAttempt(const Context& ctx, const std::string& base, const std::string& cookie, const devCamera& cam) {
  OrderedJson body;  // members in alphabetical order
  body["ip"] = cam.IP;
  body["name"] = cam.Name;
  body["pass"] = cam.Pass;
  body["port"] = cam.Port == 0 ? 554 : cam.Port;
  body["user"] = cam.User;
  httpReq req;
  req.method = "POST";
  req.url = base + "/api/cameras";
  req.headers = {{"Origin", base}, {"Content-Type", "application/json"}, {"Cookie", cookie}};
  req.body = dumpJson(body);
  auto [actx, cancel] = Context::withTimeout(ctx, devAttemptLimit);
  auto client = newDevClient(devAttemptLimit, 1 << 20);
  auto reply = client.send(actx, req);
  cancel();
  std::string secret = std::move(req.body);
  zero(secret);
  devResult r;
  if (!reply) {
    r.transport = true;
    return r;
  }
  r.code = reply->status;
  if (auto j = parseJson(reply->body); j && j->is_object()) {
    r.name = member<std::string>(*j, "name").value_or("");
    r.msg = member<std::string>(*j, "error").value_or("");
  }
  if (r.msg.empty()) r.msg = fmt::format("Ошибка {}", r.code);
  return r;
}

}  // namespace krv
