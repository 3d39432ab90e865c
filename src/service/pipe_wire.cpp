// The channel's records on the wire, for both ends.
#include "service/pipe_server.h"

namespace krv {

std::string encodeRequest(const channelRequest& r) {
  OrderedJson j;
  j["v"] = r.v;
  j["op"] = r.op;
  if (!r.result.empty()) j["result"] = r.result;
  return dumpJson(j);
}

Result<channelRequest> decodeRequestLine(std::string_view line) {
  auto j = parseJson(line);
  if (!j || !j->is_object()) return fail(errBadRequestLine);
  auto vIt = j->find("v");
  auto opIt = j->find("op");
  if (vIt == j->end() || opIt == j->end() || !vIt->is_number_integer() || !opIt->is_string())
    return fail(errBadRequestLine);
  if (!(vIt->is_number_unsigned() ? vIt->get<uint64_t>() == 1 : vIt->get<int64_t>() == 1))
    return fail(errRequestVersion);
  channelRequest r{1, opIt->get<std::string>(), ""};
  if (auto rIt = j->find("result"); rIt != j->end() && rIt->is_string()) r.result = rIt->get<std::string>();
  return r;
}

std::string errorReplyLine(std::string_view code) {
  OrderedJson j;
  j["error"]["code"] = std::string(code);
  return dumpJson(j);
}

OrderedJson toJson(const statusReply& r) {
  OrderedJson j;
  j["running"] = r.running;
  j["is_owner"] = r.is_owner;
  j["owner_pinned"] = r.owner_pinned;
  if (!r.owner_name.empty()) j["owner_name"] = r.owner_name;
  if (r.owner_unknown) j["owner_unknown"] = true;
  if (r.cameras) j["cameras"] = *r.cameras;
  if (r.remote) j["remote"] = *r.remote;
  return j;
}

OrderedJson toJson(const ticketReply& r) {
  OrderedJson j;
  j["port"] = r.port;
  j["ticket"] = r.ticket;
  j["site_base"] = r.site_base;
  return j;
}

OrderedJson toJson(const updateReply& r) {
  OrderedJson j;
  j["available"] = r.available;
  j["version"] = r.version;
  j["state"] = r.state;
  return j;
}

OrderedJson toJson(const eventLine& e) {
  OrderedJson j;
  j["event"] = e.event;
  if (!e.name.empty()) j["name"] = e.name;
  return j;
}

namespace {

Error badMember(std::string_view key) { return Error(fmt::format("ответ службы: поле {} неверного типа", key)); }

// Reads an optional member of the expected type into `out`; a member of another type fails
// (null counts as absent).
template <class T>
Status take(const Json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto v = member<T>(j, key);
  if (!v) return fail(badMember(key));
  out = *v;
  return {};
}

Status needObject(const Json& j) {
  if (!j.is_object()) return fail(Error::text("ответ службы не является объектом JSON"));
  return {};
}

}  // namespace

Result<statusReply> statusFromJson(const Json& j) {
  if (auto s = needObject(j); !s) return fail(s.error());
  statusReply r;
  r.running = false;
  Status s;
  if (!(s = take(j, "running", r.running))) return fail(s.error());
  if (!(s = take(j, "is_owner", r.is_owner))) return fail(s.error());
  if (!(s = take(j, "owner_pinned", r.owner_pinned))) return fail(s.error());
  if (!(s = take(j, "owner_name", r.owner_name))) return fail(s.error());
  if (!(s = take(j, "owner_unknown", r.owner_unknown))) return fail(s.error());
  if (j.contains("cameras") && !j["cameras"].is_null()) {
    auto c = member<int64_t>(j, "cameras");
    if (!c || *c < 0 || *c > INT32_MAX) return fail(badMember("cameras"));
    r.cameras = int(*c);
  }
  if (j.contains("remote") && !j["remote"].is_null()) {
    auto rm = member<std::string>(j, "remote");
    if (!rm) return fail(badMember("remote"));
    r.remote = *rm;
  }
  return r;
}

Result<ticketReply> ticketFromJson(const Json& j) {
  if (auto s = needObject(j); !s) return fail(s.error());
  ticketReply r;
  if (j.contains("port") && !j["port"].is_null()) {
    auto p = member<int64_t>(j, "port");
    if (!p) return fail(badMember("port"));
    r.port = (*p < 0 || *p > 65535) ? -1 : int(*p);
  }
  Status s;
  if (!(s = take(j, "ticket", r.ticket))) return fail(s.error());
  if (!(s = take(j, "site_base", r.site_base))) return fail(s.error());
  return r;
}

Result<updateReply> updateFromJson(const Json& j) {
  if (auto s = needObject(j); !s) return fail(s.error());
  updateReply r;
  Status s;
  if (!(s = take(j, "available", r.available))) return fail(s.error());
  if (!(s = take(j, "version", r.version))) return fail(s.error());
  if (!(s = take(j, "state", r.state))) return fail(s.error());
  return r;
}

Result<eventLine> eventFromJson(const Json& j) {
  if (auto s = needObject(j); !s) return fail(s.error());
  eventLine e;
  Status s;
  if (!(s = take(j, "event", e.event))) return fail(s.error());
  if (!(s = take(j, "name", e.name))) return fail(s.error());
  return e;
}

std::string_view remoteName(remoteState s) {
  switch (s) {
    case remoteState::offline:
      return "offline";
    case remoteState::on:
      return "on";
    default:
      return "none";
  }
}

}  // namespace krv
