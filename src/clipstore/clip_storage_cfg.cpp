#include "clipstore/clip_storage_cfg.h"

#include "clipstore/clip_dir.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace krv {

namespace {

const char* kHex = "0123456789abcdef";

std::string lowerUTF8(std::string_view s) {
  return mapUTF8(s, [](int32_t c) { return int32_t(u_tolower(c)); });
}

std::optional<std::vector<uint8_t>> unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// RFC 3339: date "T" time, optional fraction, "Z" or a numeric offset.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len) -> int {
    if (pos + len > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (Y < 0 || M < 1 || M > 12 || D < 1 || D > 31 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 60)
    return std::nullopt;
  size_t p = 19;
  if (p < s.size() && s[p] == '.') {
    p++;
    size_t q = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') p++;
    if (p == q) return std::nullopt;
  }
  long off = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    p++;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh = num(p + 1, 2), om = num(p + 4, 2);
    if (oh < 0 || om < 0 || p + 3 >= s.size() || s[p + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    off = (s[p] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t - off);
}

nlohmann::ordered_json wireOf(const clipRootRec& r, bool lastSeen) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.Dir.empty()) j["dir"] = r.Dir;
  if (!r.Vol.empty()) j["vol"] = r.Vol;
  std::string vsn(16, '0');
  for (int i = 0; i < 16; i++) vsn[size_t(i)] = kHex[(r.Vsn >> (60 - 4 * i)) & 15];
  j["vsn"] = vsn;
  std::string fid;
  for (uint8_t b : r.Fid) fid += kHex[b >> 4], fid += kHex[b & 15];
  j["fid"] = fid;
  if (!r.By.empty()) j["by"] = r.By;
  if (lastSeen && r.LastSeen.time_since_epoch().count() != 0) j["last_seen"] = rfc3339(r.LastSeen);
  return j;
}

Result<clipRootRec> recOf(const nlohmann::json& j) {
  auto str = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  clipRootRec r;
  r.Dir = str("dir");
  r.Vol = str("vol");
  r.By = str("by");
  if (r.Dir.empty() || !r.Vol.starts_with("\\\\?\\Volume{") || !r.Vol.ends_with("}\\")) return fail(errClipStorageBad);
  auto vsn = unhex(str("vsn"));
  auto fid = unhex(str("fid"));
  if (!vsn || vsn->size() != 8 || !fid || fid->size() != 16) return fail(errClipStorageBad);
  for (uint8_t b : *vsn) r.Vsn = (r.Vsn << 8) | b;
  std::copy(fid->begin(), fid->end(), r.Fid.begin());
  if (auto t = parseRFC3339(str("last_seen"))) r.LastSeen = *t;
  return r;
}

// Members must be strings where present; anything else is a decoding failure.
Status checkTypes(const nlohmann::json& j) {
  for (const char* k : {"dir", "vol", "vsn", "fid", "by", "last_seen"})
    if (auto it = j.find(k); it != j.end() && !it->is_string() && !it->is_null())
      return failf("clip_storage: член {} не строка", k);
  return {};
}

}  // namespace

std::string clipRootKey(std::string_view vol, const clipFileID& fid) {
  std::string data = lowerUTF8(vol);
  data.append(reinterpret_cast<const char*>(fid.data()), fid.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string key = "r";
  for (int i = 0; i < 6; i++) key += kHex[md[i] >> 4], key += kHex[md[i] & 15];
  return key;
}

std::string clipStorageWire(const clipStorageCfg& cfg) {
  if (cfg.empty()) return "";
  nlohmann::ordered_json j = cfg.Active ? wireOf(*cfg.Active, false) : nlohmann::ordered_json::object();
  if (!cfg.Old.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& r : cfg.Old) arr.push_back(wireOf(r, true));
    j["old"] = arr;
  }
  return j.dump();
}

Result<clipRootRec> parseClipRootWire(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(errClipStorageBad);
  if (!checkTypes(j)) return fail(errClipStorageBad);
  return recOf(j);
}

Result<clipStorageCfg> parseClipStorage(std::string_view raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return fail(Error::text("clip_storage: не JSON"));
  if (!j.is_object()) return fail(Error::text("clip_storage: не объект"));
  if (auto s = checkTypes(j); !s) return fail(s.error());
  auto old = j.find("old");
  if (old != j.end() && !old->is_array() && !old->is_null()) return fail(Error::text("clip_storage: old не массив"));
  clipStorageCfg cfg;
  bool active = false;
  for (const char* k : {"dir", "vol", "vsn", "fid"})
    if (auto it = j.find(k); it != j.end() && it->is_string() && !it->get<std::string>().empty()) active = true;
  if (active) {
    auto r = recOf(j);
    if (!r) return fail(r.error());
    r->LastSeen = {};  // the active entry never carries it
    cfg.Active = *r;
  }
  if (old != j.end() && old->is_array())
    for (const auto& e : *old) {
      if (!e.is_object() || !checkTypes(e)) continue;
      if (auto r = recOf(e)) cfg.Old.push_back(*r);
    }
  return cfg;
}

clipStorageRead clipStorage(const clipSettingsStore& s) {
  std::string raw = s.raw();
  if (raw.empty()) return {};
  auto cfg = parseClipStorage(raw);
  if (!cfg) return {{}, true};
  return {*cfg, false};
}

Status setClipStorage(clipSettingsStore& s, const clipStorageCfg& cfg) {
  std::string wire = clipStorageWire(cfg);
  return s.update([&](std::string_view) -> Result<std::string> { return wire; });
}

std::optional<std::string> clipStorageLoadNote(std::string_view raw, std::string_view file) {
  if (raw.empty()) return std::nullopt;
  auto cfg = parseClipStorage(raw);
  if (cfg) return std::nullopt;
  return "детекция: ключ clip_storage в " + std::string(file) +
         " не разобран, папка для клипов недоступна до повторного выбора: " + cfg.error().message();
}

}  // namespace krv
