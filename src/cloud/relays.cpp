// The cloud relays. The host passes the cloud's documents on as it read them; only the homes
// document is rewritten, and then through a token tape rather than a JSON value, so that numbers
// keep the digits the cloud wrote (a 25-digit id, 1.50) and no member the host does not know is
// lost.
#include "cloud/relays.h"

#include <charconv>
#include <cctype>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "cloud/account.h"
#include "core/json.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/text.h"

namespace krv {

namespace {

constexpr size_t kMaxDepth = 512;

enum class tk : uint8_t { null, yes, no, num, str, key, obj, endObj, arr, endArr };

struct tok {
  tk k;
  uint32_t off = 0;  // into the arena (num, str, key)
  uint32_t len = 0;  // bytes in the arena; for obj and arr the index of the matching end
};

// Records the SAX events of nlohmann's parser as a flat tape plus one arena of decoded texts.
struct tapeSax {
  std::vector<tok> tape;
  std::string arena;
  std::vector<uint32_t> open;
  bool tooDeep = false;

  bool text(tk k, std::string_view s) {
    tape.push_back({k, uint32_t(arena.size()), uint32_t(s.size())});
    arena.append(s);
    return true;
  }
  bool null() { return tape.push_back({tk::null}), true; }
  bool boolean(bool v) { return tape.push_back({v ? tk::yes : tk::no}), true; }
  bool number_integer(int64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    return text(tk::num, std::string_view(b, size_t(r.ptr - b)));
  }
  bool number_unsigned(uint64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    return text(tk::num, std::string_view(b, size_t(r.ptr - b)));
  }
  // The lexer hands over the number's source text: integers past 64 bits land here too.
  bool number_float(double, const std::string& s) { return text(tk::num, s); }
  bool string(std::string& s) { return text(tk::str, s); }
  bool binary(Json::binary_t&) { return false; }
  bool key(std::string& s) { return text(tk::key, s); }
  bool start(tk k) {
    if (open.size() >= kMaxDepth) return tooDeep = true, false;
    open.push_back(uint32_t(tape.size()));
    tape.push_back({k});
    return true;
  }
  bool end(tk k) {
    tape[open.back()].len = uint32_t(tape.size());
    open.pop_back();
    tape.push_back({k});
    return true;
  }
  bool start_object(size_t) { return start(tk::obj); }
  bool end_object() { return end(tk::endObj); }
  bool start_array(size_t) { return start(tk::arr); }
  bool end_array() { return end(tk::endArr); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

constexpr std::string_view kHex = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

enum class role { plain, top, sites, site, hosts };

struct emitter {
  const tapeSax& t;
  std::string& out;

  std::string_view textOf(const tok& x) const { return std::string_view(t.arena).substr(x.off, x.len); }
  size_t after(size_t i) const {
    auto k = t.tape[i].k;
    return k == tk::obj || k == tk::arr ? size_t(t.tape[i].len) + 1 : i + 1;
  }
  // The object's members as (key, value) indices, a key given twice keeping its last value
  // (as a JSON value would).
  std::vector<std::pair<size_t, size_t>> members(size_t i) const {
    std::vector<std::pair<size_t, size_t>> m;
    for (size_t j = i + 1; t.tape[j].k != tk::endObj; j = after(j + 1)) m.push_back({j, j + 1});
    if (m.size() < 2) return m;
    std::vector<bool> keep(m.size(), true);
    bool dup = false;
    if (m.size() <= 8) {
      for (size_t a = 0; a < m.size(); a++)
        for (size_t b = a + 1; b < m.size(); b++)
          if (textOf(t.tape[m[a].first]) == textOf(t.tape[m[b].first])) keep[a] = false, dup = true;
    } else {
      std::unordered_set<std::string_view> seen;
      for (size_t a = m.size(); a-- > 0;)
        if (!seen.insert(textOf(t.tape[m[a].first])).second) keep[a] = false, dup = true;
    }
    if (!dup) return m;
    std::vector<std::pair<size_t, size_t>> kept;
    for (size_t a = 0; a < m.size(); a++)
      if (keep[a]) kept.push_back(m[a]);
    return kept;
  }
  bool isSelf(size_t i) const {
    if (t.tape[i].k != tk::obj) return false;
    std::optional<bool> self;
    for (auto [k, v] : members(i))
      if (textOf(t.tape[k]) == "is_self") self = t.tape[v].k == tk::yes;
    return self.value_or(false);
  }
  void value(size_t i, role r) {
    const tok& x = t.tape[i];
    switch (x.k) {
      case tk::null: out += "null"; return;
      case tk::yes: out += "true"; return;
      case tk::no: out += "false"; return;
      case tk::num: out.append(textOf(x)); return;
      case tk::str: appendEscaped(out, textOf(x)); return;
      case tk::arr: {
        role inner = r == role::sites ? role::site : role::plain;
        out.push_back('[');
        bool first = true;
        for (size_t j = i + 1; t.tape[j].k != tk::endArr; j = after(j)) {
          if (r == role::hosts && isSelf(j)) continue;
          if (!first) out.push_back(',');
          first = false;
          value(j, t.tape[j].k == tk::obj ? inner : role::plain);
        }
        out.push_back(']');
        return;
      }
      case tk::obj: {
        out.push_back('{');
        bool first = true;
        for (auto [k, v] : members(i)) {
          if (!first) out.push_back(',');
          first = false;
          std::string_view name = textOf(t.tape[k]);
          appendEscaped(out, name);
          out.push_back(':');
          bool isArr = t.tape[v].k == tk::arr;
          if (r == role::top && name == "sites" && isArr) value(v, role::sites);
          else if (r == role::site && name == "hosts") isArr ? value(v, role::hosts) : void(out += "[]");
          else value(v, role::plain);
        }
        out.push_back('}');
        return;
      }
      default: return;
    }
  }
};

// A UUID in its 36-character text form, either letter case, nothing around it.
bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

constexpr std::string_view kNotLinked = "компьютер не подключён к аккаунту";
constexpr std::string_view kNoView = "этому компьютеру не разрешён просмотр других домов";
constexpr std::string_view kUnavailable = "облако недоступно, повторите позже";
constexpr std::string_view kGarbled = "облако вернуло непонятный ответ";

void writeRaw(HttpResponse& res, int status, std::string bytes) {
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(bytes);
}

// The 2xx body as read (empty for an empty reply); with `json`, a body that is not JSON text
// fails as errNotJSON.
std::function<Status(std::string_view)> keepBytes(std::string& bytes, bool json) {
  return [&bytes, json](std::string_view b) -> Status {
    if (json && !trimSpace(b).empty() && !Json::accept(b.begin(), b.end())) return fail(errNotJSON);
    bytes.assign(b);
    return {};
  };
}

}  // namespace

Result<std::string> dropSelfHosts(std::string_view body) {
  if (body.size() > (size_t(1) << 31)) return fail(errBadResponse);
  tapeSax sax;
  sax.tape.reserve(body.size() / 8 + 4);
  sax.arena.reserve(body.size());
  bool ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) return fail(sax.tooDeep ? errBadResponse : errNotJSON);
  if (sax.tape.empty()) return fail(errNotJSON);
  auto top = sax.tape[0].k;
  if (top == tk::null) return std::string("null");
  if (top != tk::obj) return fail(errBadResponse);
  std::string out;
  out.reserve(body.size());
  emitter{sax, out}.value(0, role::top);
  return out;
}

HttpHandler cloudSitesHandler(accountMgr* a) {
  return [a](HttpRequest& req, HttpResponse& res) {
    auto lv = a->linkedCanView();
    if (!lv.linked) return writeErr(res, 403, kNotLinked);
    if (!lv.view) return writeErr(res, 403, kNoView);
    auto [ctx, cancel] = Context::withTimeout(req.ctx, kCloudTimeout);
    std::string bytes;
    auto scan = keepBytes(bytes, false);
    auto st = a->client().doFor(ctx, lv.link, "GET", "/sites", nullptr, nullptr, &scan);
    cancel();
    if (!st) {
      if (st.error().is(errRevoked)) return writeErr(res, 403, errRevoked.text);
      auto ce = asCloudError(st.error());
      if (ce && ce->status == 403) return writeErr(res, 403, kNoView);
      logf("облако: список домов недоступен");
      return writeErr(res, 502, kUnavailable);
    }
    if (trimSpace(bytes).empty()) return writeErr(res, 502, kGarbled);
    auto out = dropSelfHosts(bytes);
    if (!out) {
      if (out.error().is(errNotJSON)) {
        logf("облако: список домов недоступен");
        return writeErr(res, 502, kUnavailable);
      }
      return writeErr(res, 502, kGarbled);
    }
    writeRaw(res, 200, std::move(*out));
  };
}

HttpHandler cloudSubscriptionHandler(accountMgr* a) {
  return [a](HttpRequest& req, HttpResponse& res) {
    auto lv = a->linkedCanView();
    if (!lv.linked) return writeErr(res, 403, kNotLinked);
    auto [ctx, cancel] = Context::withTimeout(req.ctx, kCloudTimeout);
    std::string bytes;
    auto scan = keepBytes(bytes, true);
    auto st = a->client().doFor(ctx, lv.link, "GET", "/host/subscription", nullptr, nullptr, &scan);
    cancel();
    if (!st) {
      if (st.error().is(errRevoked)) return writeErr(res, 403, errRevoked.text);
      auto ce = asCloudError(st.error());
      if (ce && ce->status == 403) return writeErr(res, 403, "этому компьютеру не разрешено получать данные подписки");
      logf("облако: статус подписки недоступен");
      return writeErr(res, 502, kUnavailable);
    }
    if (trimSpace(bytes).empty()) return writeErr(res, 502, kGarbled);
    writeRaw(res, 200, std::move(bytes));
  };
}

HttpHandler viewTicketHandler(accountMgr* a) {
  return [a](HttpRequest& req, HttpResponse& res) {
    auto lv = a->linkedCanView();
    if (!lv.linked) return writeErr(res, 403, kNotLinked);
    if (!lv.view) return writeErr(res, 403, kNoView);
    // One JSON value from the first 4096 bytes; what follows it is not read.
    Json j;
    {
      std::istringstream in(std::string(std::string_view(req.body).substr(0, 4096)));
      try {
        in >> j;
      } catch (...) {
        return writeErr(res, 400, kBadJSONText);
      }
    }
    std::string cam, quality;
    if (!j.is_object()) return writeErr(res, 400, kBadJSONText);
    auto textMember = [&](const char* k, std::string& to) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      to = it->get<std::string>();
      return true;
    };
    if (!textMember("camera_id", cam) || !textMember("quality", quality)) return writeErr(res, 400, kBadJSONText);
    if (!isUUID(cam)) return writeErr(res, 400, "некорректный идентификатор камеры");
    if (quality.empty()) quality = "sub";
    if (quality != "sub" && quality != "main") return writeErr(res, 400, "качество: sub или main");
    Json body{{"camera_id", cam}, {"quality", quality}};
    auto [ctx, cancel] = Context::withTimeout(req.ctx, kCloudTimeout);
    std::string bytes;
    auto scan = keepBytes(bytes, true);
    auto st = a->client().doFor(ctx, lv.link, "POST", "/view/tickets", &body, nullptr, &scan);
    cancel();
    if (!st) {
      if (st.error().is(errRevoked)) return writeErr(res, 403, errRevoked.text);
      if (auto ce = asCloudError(st.error())) {
        logf("облако: билет просмотра отклонён: {} {}", ce->status, logCode(ce->code));
        int status = ce->status < 400 || ce->status >= 600 || ce->status == 401 ? 502 : ce->status;
        return writeJSON(res, status, Json{{"error", maskReplyText(ce->message)}, {"code", ce->code}});
      }
      logf("облако: билет просмотра недоступен");
      return writeErr(res, 502, kUnavailable);
    }
    writeRaw(res, 201, std::move(bytes));
  };
}

}  // namespace krv
