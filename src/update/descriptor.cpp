// The release descriptor's rules: addresses, installer names, publication times, the content
// decoder and the signature check. Pure code; nothing here touches the network or the disk.
#include "update/descriptor.h"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <chrono>

#include "core/safeurl.h"
#include "core/semver.h"
#include "core/text.h"
#include "update/update_entry.h"

namespace krv {

std::optional<std::string> decodeBase64Strict(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t pad = 0;
  if (!t.empty() && t.back() == '=') pad = (t.size() >= 2 && t[t.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = t[i + k];
      if (c == '=') {
        if (!last || k < 4 - static_cast<int>(pad)) return std::nullopt;
        v[k] = 0;
      } else {
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (last && pad == 2) {
      if (v[1] & 0x0f) return std::nullopt;  // bits past the data must be zero
      break;
    }
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (last && pad == 1) {
      if (v[2] & 0x03) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

bool structuralURL(std::string_view text) {
  if (text.empty() || text.size() > 2048 || text.find('#') != std::string_view::npos) return false;
  auto u = parseURL(text);
  if (!u || u->opaque || u->hostname.empty() || u->hasUserinfo) return false;
  return u->scheme == "https" || u->scheme == "http";
}

bool urlAllowed(std::string_view base, std::string_view address) {
  auto a = parseURL(address);
  if (!a) return false;
  if (a->scheme == "https") return true;
  if (a->scheme != "http" || !loopbackUpdateBase(base)) return false;
  auto b = parseURL(base);
  return b && a->host == b->host;
}

bool validInstallerName(std::string_view n) {
  if (n.size() < 5 || n.size() > 132 || !n.ends_with(".exe")) return false;
  auto ok = [](char c, bool first) {
    return std::isalnum(static_cast<unsigned char>(c)) || (!first && (c == '.' || c == '_' || c == '-'));
  };
  auto stem = n.substr(0, n.size() - 4);
  if (stem.empty() || stem.size() > 128) return false;
  for (size_t i = 0; i < stem.size(); ++i)
    if (!ok(stem[i], i == 0)) return false;
  if (n.find("..") != std::string_view::npos) return false;
  // A reserved device name on its own or before a dot, in any letter case.
  std::string low = asciiLower(n);
  for (std::string_view dev : {"con", "prn", "aux", "nul"})
    if (low.starts_with(dev) && (low.size() == dev.size() || low[dev.size()] == '.')) return false;
  for (std::string_view dev : {"com", "lpt"})
    if (low.starts_with(dev) && low.size() > 3 && std::isdigit(static_cast<unsigned char>(low[3])) &&
        (low.size() == 4 || low[4] == '.'))
      return false;
  return true;
}

std::string installerNameOf(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return {};
  auto p = std::string_view(u->path);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

namespace {

bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<WallTime> parsePublishedString(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &M) || s[7] != '-' ||
      !digits(s, 8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &h) || s[13] != ':' ||
      !digits(s, 14, 2, &m) || s[16] != ':' || !digits(s, 17, 2, &sec))
    return std::nullopt;
  size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t v = 0, scale = 1000000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) {
        v = v * 10 + (s[i] - '0');
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    frac = nanoseconds(v * scale);
  }
  if (i >= s.size()) return std::nullopt;
  minutes off{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, &om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    off = minutes(oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year(Y), month(M), day(D)};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  // In whole seconds first: a time outside what WallTime holds (about 1677 to 2262) is no time,
  // rather than an overflow.
  const seconds whole = (sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - off).time_since_epoch();
  constexpr seconds most = duration_cast<seconds>(WallTime::duration::max()) - seconds(1);
  if (whole > most || whole < -most) return std::nullopt;
  return WallTime(duration_cast<nanoseconds>(whole) + frac);
}

std::optional<WallTime> parsePublishedAt(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  return parsePublishedString(j.get_ref<const std::string&>());
}

std::string fmtPublished(std::optional<WallTime> t) {
  using namespace std::chrono;
  if (!t) return "нет";
  auto s = floor<seconds>(*t);
  auto dp = floor<days>(s);
  year_month_day ymd{dp};
  hh_mm_ss hms{s - dp};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Result<descriptor> decodeDescriptor(std::string_view raw) {
  auto j = parseJson(raw);
  if (!j || !j->is_object()) return fail(errDescSchema);
  descriptor d;
  auto schema = member<int64_t>(*j, "schema");
  auto channel = member<std::string>(*j, "channel");
  if (!schema || *schema != 1 || !channel || *channel != "stable") return fail(errDescSchema);
  d.schema = *schema;
  d.channel = *channel;
  auto version = member<std::string>(*j, "version");
  if (!version || version->size() > 32 || !parseSemver(*version)) return fail(errDescSchema);
  d.version = *version;
  auto arts = j->find("artifacts");
  if (arts == j->end() || !arts->is_object()) return fail(errDescSchema);
  auto a = arts->find(kUpdatePlatform);
  if (a == arts->end() || !a->is_object()) return fail(errDescSchema);
  auto kind = member<std::string>(*a, "kind");
  auto url = member<std::string>(*a, "url");
  auto sha = member<std::string>(*a, "sha256");
  auto size = member<int64_t>(*a, "size");
  if (!kind || !url || !sha || !size) return fail(errDescSchema);
  if (*kind != "installer" || !structuralURL(*url) || sha->size() != 64) return fail(errDescSchema);
  for (char c : *sha)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail(errDescSchema);
  if (*size < 1 || *size > kInstallerMax || !validInstallerName(installerNameOf(*url))) return fail(errDescSchema);
  d.art = {*kind, *url, *sha, *size};
  if (auto n = member<std::string>(*j, "notes_url"); n && structuralURL(*n)) d.notesURL = *n;
  if (auto p = j->find("published_at"); p != j->end()) d.published = parsePublishedAt(*p);
  return d;
}

namespace {

bool ed25519Verify(const std::string& pub, std::string_view msg, const std::string& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

Result<descriptor> verifyDescriptor(std::string_view raw, std::string_view sigBytes, const updateKeyTable& keys) {
  if (raw.size() > kDescMax || sigBytes.size() > kDescSigMax) return fail(errDescSchema);
  auto j = parseJson(sigBytes);
  if (!j || !j->is_object()) return fail(errDescSignature);
  auto kid = member<std::string>(*j, "kid");
  auto sig = member<std::string>(*j, "sig");
  if (!kid || !sig) return fail(errDescSignature);
  auto bytes = decodeBase64Strict(*sig);
  if (!bytes || bytes->size() != 64) return fail(errDescSignature);
  auto k = keys.find(*kid);
  if (k == keys.end() || k->second.size() != 32) return fail(errDescSignature);
  if (!ed25519Verify(k->second, raw, *bytes)) return fail(errDescSignature);
  return decodeDescriptor(raw);
}

std::string updateBaseFrom(std::string_view setting) {
  std::string b(trimRightSpace(setting, "/"));
  if (b.empty()) return std::string(kBuiltinUpdateBase);
  return b;
}

std::string updateUserAgent(std::string_view version) { return "korvane-host/" + std::string(version); }

}  // namespace krv
