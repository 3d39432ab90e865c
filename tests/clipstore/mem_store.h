// The detection settings as clip storage sees them, in memory: the raw "clip_storage" text, a
// read-only switch, a failing write and a count of the writes that went through; and a
// service-mode owner source with a settable owner.
#pragma once

#include <cstdint>
#include <string>

#include "clipstore/clip_roots.h"
#include "clipstore/clip_storage_cfg.h"

namespace krv::testfs {

class memStore : public clipSettingsStore {
 public:
  static constexpr std::string_view kReadOnly = "настройки детекции только для чтения";
  std::string text;
  bool ro = false, failWrite = false;
  int writes = 0;
  int64_t maxBytes = int64_t(5) << 30;

  std::string raw() const override { return text; }
  Status update(const std::function<Result<std::string>(std::string_view)>& fn) override {
    if (ro) return fail(Error::text(std::string(kReadOnly)));
    auto n = fn(text);
    if (!n) return fail(n.error());
    if (failWrite) return fail(Error::text("диск полон"));
    text = *n;
    writes++;
    return {};
  }
  bool readOnly(const Error& e) const override { return e.message() == kReadOnly; }
  std::optional<Error> readOnlyNow() const override {
    if (!ro) return std::nullopt;
    return Error::text(std::string(kReadOnly));
  }
  int64_t clipsMaxBytes() const override { return maxBytes; }
};

class fixedOwner : public clipOwnerSource {
 public:
  std::string sid;
  bool serviceMode() const override { return true; }
  std::string ownerSID() const override { return sid; }
};

}  // namespace krv::testfs
