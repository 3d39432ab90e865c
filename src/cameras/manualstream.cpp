#include "cameras/manualstream.h"

#include "core/text.h"
#include "cameras/camurl.h"
#include "core/mask.h"
#include "cameras/rtsp.h"
#include "cameras/tcp.h"

namespace krv {

namespace {
// The text from the first "/" or "?" behind "rtsp://".
std::string tailOf(std::string_view afterScheme) {
  size_t p = afterScheme.find_first_of("/?");
  return p == std::string_view::npos ? std::string() : std::string(afterScheme.substr(p));
}
}  // namespace

std::string substituteInPlace(std::string_view tpl, std::string_view user, std::string_view pass) {
  size_t q = tpl.find('?');
  std::string out = fillUserPass(tpl.substr(0, q), pathEscape(user), pathEscape(pass));
  if (q != std::string_view::npos) {
    out += '?';
    out += fillUserPass(tpl.substr(q + 1), queryEscape(user), queryEscape(pass));
  }
  return out;
}

std::string buildStreamURL(std::string_view ip, int port, std::string_view user, std::string_view pass,
                           std::string_view reqPath) {
  std::string s = "rtsp://";
  if (!user.empty()) {
    s += userinfoEscape(user);
    s += ':';
    s += userinfoEscape(pass);
    s += '@';
  }
  s += hostPort(ip, port);
  s += reqPath;
  return s;
}

Result<manualStream> parseManualStream(std::string_view value, std::string_view ip, int port,
                                       std::string_view user, std::string_view pass) {
  std::string_view v = trimSpace(value);
  if (v.empty() || v.size() > 512) return fail(Error::text("значение потока — от 1 до 512 байт"));
  for (unsigned char c : v)
    if (c < 33 || c > 126 || c == '#')
      return fail(Error::text("в значении потока недопустимы пробелы, управляющие и не-ASCII символы, «#»"));
  manualStream m;
  m.port = port;
  m.user = std::string(user);
  m.pass = std::string(pass);
  if (v.front() == '/') {
    m.tpl = std::string(v);
  } else {
    if (!startsWithCaseless(v, "rtsp://")) return fail(Error::text("нужен путь, начинающийся с «/», или адрес rtsp://"));
    std::string_view rest = v.substr(7);
    auto u = parseCamURL("rtsp://" + std::string(rest));
    if (!u || !u->hasAuthority || u->host.empty() || u->opaque || u->hasFragment)
      return fail(Error::text("адрес потока не разбирается"));
    auto v4 = ipv4Of(u->host);
    if (!v4 || !isPrivateOrLoopbackV4(*v4))
      return fail(Error::text("в адресе потока нужен IPv4-адрес камеры из локальной сети"));
    if (u->host != ip) return fail(Error::text("хост потока должен совпадать с IP камеры"));
    if (u->port.empty()) {
      m.port = 554;
    } else {
      auto p = parsePortText(u->port);
      if (!p) return fail(Error::text("некорректный порт в адресе потока"));
      m.port = *p;
    }
    m.tpl = tailOf(rest);
    if (m.tpl.empty()) m.tpl = "/";
    else if (m.tpl.front() == '?') m.tpl.insert(0, "/");
    if (u->hasUser) {
      if (!user.empty() || !pass.empty()) {
        if (u->user != user || u->pass != pass)
          return fail(Error::text("логин и пароль в адресе расходятся с полями логина и пароля"));
      } else {
        m.user = u->user;
        m.pass = u->pass;
      }
    }
  }
  m.reqPath = substituteInPlace(m.tpl, m.user, m.pass);
  m.rtspURL = buildStreamURL(ip, m.port, m.user, m.pass, m.reqPath);
  auto again = parseCamURL(m.rtspURL);
  if (!again || again->host != ip) return fail(Error::text("путь потока не разбирается (проверьте %-коды)"));
  m.masked = maskSecret(m.tpl, m.pass);
  return m;
}

std::optional<apiError> probeStream(const Context& ctx, std::string_view field, std::string_view ip, int port,
                                    std::string_view reqPath, std::string_view user, std::string_view pass,
                                    std::string* sdp) {
  auto r = probePathSameConn(ctx, ip, port, reqPath, user, pass);
  std::string f(field);
  if (r.err) {
    if (r.err.is(errNoAnswer)) return apiError{422, "no_rtsp_answer", "нет ответа по RTSP", f};
    return apiError{422, "unreachable", "нет ответа камеры по этому адресу и порту", f};
  }
  if (r.code == 200) {
    if (sdp) *sdp = std::move(r.sdp);
    return std::nullopt;
  }
  if (r.code == 401 && !r.digestAlgo.empty())
    return apiError{422, "auth_failed", makeDigestAlgoFailure(r.digestAlgo).message(), f};
  if (r.code == 401) return apiError{422, "auth_failed", std::string(errAuth.text), f};
  return apiError{422, "unreachable",
                  "камера не открыла поток (ответ RTSP " + std::to_string(r.code) + "): проверьте путь", f};
}

std::expected<manualStream, apiError> checkManual(const Context& ctx, std::string_view field, std::string_view value,
                                                  std::string_view ip, int port, std::string_view user,
                                                  std::string_view pass) {
  auto m = parseManualStream(value, ip, port, user, pass);
  if (!m) return std::unexpected(apiError{400, "bad_stream_path", m.error().message(), std::string(field)});
  if (auto e = probeStream(ctx, field, ip, m->port, m->reqPath, m->user, m->pass, &m->sdp))
    return std::unexpected(*e);
  return std::move(*m);
}

std::optional<credentials> valueUserinfo(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (!startsWithCaseless(v, "rtsp://")) return std::nullopt;
  std::string_view rest = v.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto u = parseCamURL("rtsp://" + std::string(rest));
  if (!u || !u->hasUser) return std::nullopt;
  return credentials{u->user, u->pass};
}

credentials adoptUserinfo(std::string_view user, std::string_view pass, std::span<const std::string> values) {
  if (!user.empty() || !pass.empty()) return {std::string(user), std::string(pass)};
  for (const auto& v : values)
    if (auto c = valueUserinfo(v)) return *c;
  return {};
}

streamParts streamEnds(std::string_view addr) {
  streamParts p;
  if (auto u = parseCamURL(addr); u && u->hasUser) {
    p.user = u->user;
    p.pass = u->pass;
  }
  if (addr.starts_with("rtsp://")) p.tail = tailOf(addr.substr(7));
  return p;
}

int streamPort(std::string_view addr) {
  auto u = parseCamURL(addr);
  if (!u || u->port.empty()) return 554;
  return parsePortText(u->port).value_or(554);
}

std::expected<std::string, apiError> rebuildStream(std::string_view oldAddr, std::string_view shownPath,
                                                   std::string_view ip, int port, std::string_view user,
                                                   std::string_view pass) {
  auto old = streamEnds(oldAddr);
  std::string tail = old.tail;
  if (old.user != user || old.pass != pass) {
    bool matched = false;
    bool placeholders = shownPath.find("USER") != std::string_view::npos || shownPath.find("PASS") != std::string_view::npos;
    if (placeholders) {
      if (substituteInPlace(shownPath, old.user, old.pass) == old.tail) {
        tail = substituteInPlace(shownPath, user, pass);
        matched = true;
      } else if (substitute(shownPath, old.user, old.pass) == old.tail) {
        tail = substitute(shownPath, user, pass);
        matched = true;
      }
    }
    if (!matched) {
      bool leaks = shownPath.find("***") != std::string_view::npos ||
                   (!old.pass.empty() && maskSecret(old.tail, old.pass) != old.tail);
      if (leaks) return std::unexpected(apiError{400, "bad_stream_path", "путь содержит прежний пароль — задайте путь заново", ""});
    }
  }
  return buildStreamURL(ip, port, user, pass, tail);
}

}  // namespace krv
