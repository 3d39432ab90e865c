// The updater: schedule, check, download, restore and launch. Every network and file step runs
// outside `mu`; state changes are made under it in short critical sections.
#include "update/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "core/devclient.h"
#include "core/files.h"
#include "core/log.h"
#include "core/safeurl.h"
#include "core/text.h"

namespace krv {

namespace {

const char* const kLatest = "latest.json";
const char* const kLatestSig = "latest.json.sig";
const char* const kFreshness = "freshness.json";

bool busyState(const std::string& s) {
  return s == "checking" || s == "downloading" || s == "ready_to_launch" || s == "launching";
}

// "3m0s", "2s", "1h0m0s": the compact form of the log lines.
std::string fmtDur(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

// Removes the name only when it is a regular file (never a link, a folder or a device).
void unlinkRegular(const std::string& dir, const std::string& name) {
  auto p = joinPath(dir, name);
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::unlink(p.c_str());
}

std::vector<std::string> regularFiles(const std::string& dir, bool* listed) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  *listed = d != nullptr;
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

class sha256 {
 public:
  sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(md_); }
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void update(std::string_view d) { EVP_DigestUpdate(md_, d.data(), d.size()); }
  std::string hex() {
    unsigned char out[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(md_, out, &n);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      s.push_back(digits[out[i] >> 4]);
      s.push_back(digits[out[i] & 15]);
    }
    return s;
  }

 private:
  EVP_MD_CTX* md_;
};

}  // namespace

Result<std::pair<uint64_t, std::string>> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::lastOS(path));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::os(EINVAL, path + ": не обычный файл"));
  }
  sha256 h;
  uint64_t n = 0;
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      auto e = Error::lastOS(path);
      ::close(fd);
      return fail(e);
    }
    if (r == 0) break;
    h.update({buf.data(), static_cast<size_t>(r)});
    n += static_cast<uint64_t>(r);
  }
  ::close(fd);
  return std::pair{n, h.hex()};
}

heldInstaller::heldInstaller(heldInstaller&& o) noexcept
    : fd(std::exchange(o.fd, -1)), exec(std::exchange(o.exec, -1)), size(o.size), sha256(std::move(o.sha256)) {}
heldInstaller& heldInstaller::operator=(heldInstaller&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    if (exec >= 0) ::close(exec);
    fd = std::exchange(o.fd, -1);
    exec = std::exchange(o.exec, -1);
    size = o.size;
    sha256 = std::move(o.sha256);
  }
  return *this;
}
heldInstaller::~heldInstaller() {
  if (fd >= 0) ::close(fd);
  if (exec >= 0) ::close(exec);
}

// ---- construction and tasks ---------------------------------------------------------------

struct updater::fetched {
  enum kind { ok, failure, refusal } k = failure;
  std::optional<release> rel;
  std::string text;
};

std::shared_ptr<updater> updater::create(options o) {
  if (o.dir.empty()) return nullptr;
  if (o.keys.empty()) {
    logf("обновления выключены: ключи подписи не заданы");
    return nullptr;
  }
  auto cur = parseSemver(o.current);
  if (!cur) {
    logf("обновления выключены: версия приложения не разобрана");
    return nullptr;
  }
  return std::shared_ptr<updater>(new updater(std::move(o), *cur));
}

updater::updater(options o, semver cur)
    : o_(std::move(o)), curVer_(std::move(cur)), client_(newDevClient(o_.timings.installerBound, kDescMax + 1)) {
  o_.base.resize(trimRightSpace(o_.base, "/").size());
  if (!o_.now) o_.now = [] { return WallTime(std::chrono::system_clock::now().time_since_epoch()); };
  if (!o_.jitter)
    o_.jitter = [](Duration j) {
      if (j <= Duration::zero()) return Duration::zero();
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_int_distribution<int64_t> d(-j.count(), j.count() - 1);
      return Duration(d(rng));
    };
  auto [c, cancel] = Context::withCancel(Context::background());
  ctx_ = c;
  cancel_ = cancel;
  tasks_ = std::make_unique<TaskGroup>(ctx_);
}

updater::~updater() { stop(); }

void updater::start(const Context& parent) {
  // The updater's own context ends with the core's.
  parentReg_ = parent.onCancel([c = cancel_] { c(); });
  restoreDir();
  auto st = sched_.start(ctx_, [this](const Context& c) {
    if (!c.sleepFor(o_.timings.firstDelay)) return;
    while (!c.done()) {
      auto d = check(c);
      if (!c.sleepFor(d)) return;
    }
  });
  if (!st) logf("обновления: проверка по расписанию не запущена: {}", st.error().message());
}

void updater::stop() {
  cancel_();
  sched_.stop();
  if (tasks_) tasks_->waitFor(std::chrono::hours(1));
  parentReg_.reset();
}

std::function<void()> updater::runAfter(Duration d, std::function<void()> fn) {
  if (o_.launchAfter) return o_.launchAfter(d, std::move(fn));
  struct timer {
    Wake wake;
    std::atomic<bool> off{false};
  };
  auto t = std::make_shared<timer>();
  auto st = tasks_->spawn([t, d, fn = std::move(fn)](const Context& c) {
    auto until = Clock::now() + d;
    while (!t->off.load()) {
      auto left = until - Clock::now();
      if (left <= Duration::zero()) break;
      if (!t->wake.waitFor(c, left)) return;
    }
    if (!t->off.load()) fn();
  });
  if (!st) logf("обновления: отложенный шаг не запущен: {}", st.error().message());
  return [t] {
    t->off = true;
    t->wake.notify();
  };
}

// ---- status -------------------------------------------------------------------------------

bool updater::busyLocked() const { return busyState(state_); }

bool updater::newerLocked() const { return latest_ && compareSemver(latest_->ver, curVer_) > 0; }

updateStatus updater::statusLocked() const {
  updateStatus s;
  s.enabled = true;
  s.current = o_.current;
  if (latest_) {
    s.latest = latest_->version;
    s.notesURL = latest_->notes;
  }
  s.available = newerLocked();
  s.state = state_;
  if (state_ == "error") s.errorCode = errCode_;
  s.reason = reason_;
  return s;
}

updateStatus updater::status() {
  std::lock_guard lk(mu_);
  return statusLocked();
}

std::pair<std::string, bool> updater::offer() {
  std::lock_guard lk(mu_);
  if (newerLocked()) return {latest_->version, true};
  return {"", false};
}

void updater::setError(const std::string& code) {
  std::lock_guard lk(mu_);
  state_ = "error";
  errCode_ = code;
}

void updater::noteOutcomeLocked(const std::string& text) {
  if (text.empty() || text == lastOutcome_) return;
  lastOutcome_ = text;
  logf("обновления: {}", text);
}

// ---- check --------------------------------------------------------------------------------

namespace {

struct getResult {
  enum kind { body, tooLarge, failed } k = failed;
  std::string data;
  std::string text;
};

}  // namespace

updater::fetched updater::fetchRelease(const Context& ctx) {
  auto get = [&](const std::string& url, size_t limit) {
    getResult g;
    auto u = parseURL(url);
    if (!u || u->hostname.empty()) {
      g.text = "адрес проверки обновлений не разобран";
      return g;
    }
    auto [c, cancel] = Context::withTimeout(ctx, o_.timings.fileBound);
    httpReq rq;
    rq.url = url;
    rq.headers = {{"User-Agent", updateUserAgent(o_.current)}};
    bool over = false;
    rq.onData = [&](std::string_view d) {
      if (g.data.size() + d.size() > limit) {
        over = true;
        return false;
      }
      g.data.append(d);
      return true;
    };
    auto r = client_.send(c, rq);
    cancel();
    if (!r) {
      g.text = "сервер обновлений недоступен";
      return g;
    }
    if (r->status != 200) {
      g.text = "сервер обновлений ответил " + std::to_string(r->status);
      return g;
    }
    g.k = over ? getResult::tooLarge : getResult::body;
    return g;
  };
  fetched f;
  auto d = get(o_.base + "/stable/" + kLatest, kDescMax);
  if (d.k == getResult::failed) {
    f.text = d.text;
    return f;
  }
  getResult s;
  if (d.k == getResult::body) {
    s = get(o_.base + "/stable/" + kLatestSig, kDescSigMax);
    if (s.k == getResult::failed) {
      f.text = s.text;
      return f;
    }
  }
  if (d.k == getResult::tooLarge || s.k == getResult::tooLarge) {
    f.k = fetched::refusal;
    f.text = "дескриптор не принят";
    return f;
  }
  auto r = verify(d.data, s.data);
  if (!r) {
    f.k = fetched::refusal;
    f.text = "дескриптор не принят";
    return f;
  }
  f.k = fetched::ok;
  f.rel = std::move(*r);
  return f;
}

Result<release> updater::verify(std::string_view raw, std::string_view sig) {
  auto d = verifyDescriptor(raw, sig, o_.keys);
  if (!d) return fail(d.error());
  if (!structuralURL(d->art.url) || !urlAllowed(o_.base, d->art.url)) return fail(errDescSchema);
  release r;
  r.version = d->version;
  r.ver = *parseSemver(d->version);
  r.art = d->art;
  r.name = installerNameOf(d->art.url);
  if (!d->notesURL.empty() && urlAllowed(o_.base, d->notesURL)) r.notes = d->notesURL;
  r.published = d->published;
  r.raw = std::string(raw);
  r.sig = std::string(sig);
  return r;
}

void updater::loadFloorLocked() {
  if (floorLoaded_) return;
  floorLoaded_ = true;
  auto data = readDataFile(joinPath(o_.dir, kFreshness), kFreshnessMax);
  if (!data) {
    if (!data.error().isErrno(ENOENT)) logf("обновления: файл свежести дескриптора не прочитан, отметка сброшена");
    return;
  }
  auto j = parseJson(*data);
  std::optional<WallTime> t;
  if (j && j->is_object())
    if (auto p = member<std::string>(*j, "published_at")) t = parsePublishedString(*p);
  if (!t || t->time_since_epoch().count() == 0) {
    logf("обновления: файл свежести дескриптора не прочитан, отметка сброшена");
    return;
  }
  floor_ = std::chrono::floor<std::chrono::seconds>(*t);
}

bool updater::admitFreshLocked(const release& r, std::string* reason) {
  loadFloorLocked();
  auto limit = o_.now() + std::chrono::hours(48);
  if (floor_ && *floor_ > limit) {
    logf("обновления: сохранённое время публикации {} впереди часов компьютера, отметка не учитывается",
         fmtPublished(floor_));
    floor_.reset();
  }
  if (floor_ && (!r.published || *r.published < *floor_)) {
    *reason = "дескриптор старее уже принятого (время публикации " + fmtPublished(r.published) + ", принято " +
              fmtPublished(floor_) + "), не принят";
    return false;
  }
  if (!r.published) return true;
  if (*r.published > limit) {
    if (futureNoted_ != r.published) {
      futureNoted_ = r.published;
      logf("обновления: время публикации дескриптора {} впереди часов компьютера, отметка свежести не меняется",
           fmtPublished(r.published));
    }
    return true;
  }
  auto p = std::chrono::floor<std::chrono::seconds>(*r.published);
  if (!floor_ || p > *floor_) {
    floor_ = p;
    // A small write of a few bytes; the floor must be on disk before the release counts.
    ::mkdir(o_.dir.c_str(), 0755);
    Json j{{"published_at", fmtPublished(floor_)}};
    if (!writeFileAtomic(joinPath(o_.dir, kFreshness), dumpJson(j)))
      logf("обновления: отметка свежести дескриптора не сохранена");
  }
  return true;
}

void updater::adoptLocked(release r, std::vector<std::string>* toDelete) {
  if (state_ == "ready" && latest_) {
    if (compareSemver(r.ver, latest_->ver) <= 0) return;
    toDelete->push_back(latest_->name);
    toDelete->push_back(kLatest);
    toDelete->push_back(kLatestSig);
  }
  if (!latest_ || latest_->version != r.version) {
    logf("обновления: проверена версия {}", r.version);
    reason_.clear();
  }
  latest_ = std::move(r);
  state_ = "idle";
  errCode_.clear();
}

Duration updater::check(const Context& ctx) {
  auto normal = o_.timings.every + o_.jitter(o_.timings.jitter);
  std::string before;
  {
    std::lock_guard lk(mu_);
    if (busyLocked()) return normal;
    before = state_;
    state_ = "checking";
  }
  auto f = fetchRelease(ctx);
  std::vector<std::string> del;
  Duration next = normal;
  {
    std::lock_guard lk(mu_);
    state_ = before;
    switch (f.k) {
      case fetched::ok: {
        verifyFails_ = 0;
        std::string reason;
        if (admitFreshLocked(*f.rel, &reason)) {
          lastOutcome_.clear();
          adoptLocked(std::move(*f.rel), &del);
        } else {
          noteOutcomeLocked(reason);
        }
        break;
      }
      case fetched::failure:
        verifyFails_ = 0;
        noteOutcomeLocked(f.text);
        break;
      case fetched::refusal:
        noteOutcomeLocked(f.text);
        if (++verifyFails_ < 2) {
          next = o_.timings.retryDelay;
        } else {
          verifyFails_ = 0;
          state_ = "error";
          errCode_ = "UPDATE_VERIFY_FAILED";
        }
        break;
    }
  }
  for (const auto& n : del) removeFile(n);
  return next;
}

std::expected<updateStatus, updateFail> updater::checkNow(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (busyLocked()) return std::unexpected(updateFailOf("UPDATE_BUSY"));
    if (state_ == "ready") return statusLocked();
  }
  check(ctx);
  return status();
}

// ---- download -----------------------------------------------------------------------------

void updater::removeFile(const std::string& name) { unlinkRegular(o_.dir, name); }

std::expected<std::pair<int, std::string>, updateFail> updater::download() {
  release r;
  {
    std::lock_guard lk(mu_);
    if (!newerLocked()) return std::unexpected(updateFailOf("UPDATE_NONE"));
    if (busyLocked()) return std::unexpected(updateFailOf("UPDATE_BUSY"));
    if (state_ == "ready") {
      reason_.clear();
      return std::pair{200, std::string("ready")};
    }
    state_ = "downloading";
    errCode_.clear();
    reason_.clear();
    r = *latest_;
  }
  auto started = tasks_->spawn([this, r](const Context&) {
    auto code = downloadFile(r);
    std::lock_guard lk(mu_);
    if (code.empty()) {
      state_ = "ready";
      logf("обновления: версия {} загружена и проверена", r.version);
    } else {
      state_ = "error";
      errCode_ = code;
      logf("обновления: загрузка версии {} не удалась ({})", r.version, code);
    }
  });
  if (!started) {
    // The updater is stopping (no task may start any more), or no thread could be made.
    logf("обновления: загрузка не запущена: {}", started.error().message());
    std::lock_guard lk(mu_);
    state_ = "error";
    errCode_ = "UPDATE_DOWNLOAD_FAILED";
  }
  return std::pair{202, std::string("downloading")};
}

std::string updater::downloadFile(const release& r) {
  if (::mkdir(o_.dir.c_str(), 0755) != 0 && errno != EEXIST) return "UPDATE_DOWNLOAD_FAILED";
  auto target = joinPath(o_.dir, r.name);
  auto have = hashFile(target);
  if (!have || have->first != static_cast<uint64_t>(r.art.size) || have->second != r.art.sha256) {
    if (auto code = fetchToFile(r, target); !code.empty()) return code;
  }
  if (!writeFileAtomic(joinPath(o_.dir, kLatest), r.raw) || !writeFileAtomic(joinPath(o_.dir, kLatestSig), r.sig))
    return "UPDATE_DOWNLOAD_FAILED";
  bool listed = false;
  auto lname = asciiLower(r.name);
  for (const auto& n : regularFiles(o_.dir, &listed))
    if (validInstallerName(n) && asciiLower(n) != lname) removeFile(n);
  return {};
}

std::string updater::fetchToFile(const release& r, const std::string& target) {
  auto part = target + ".part";
  unlinkRegular(dirName(part), baseName(part));
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "UPDATE_DOWNLOAD_FAILED";
  auto drop = [&](int f, const char* code) {
    if (f >= 0) ::close(f);
    unlinkRegular(dirName(part), baseName(part));
    return std::string(code);
  };
  auto cap = static_cast<uint64_t>(r.art.size) + 1;
  uint64_t got = 0;
  bool writeErr = false;
  sha256 h;
  httpReq rq;
  rq.url = r.art.url;
  rq.headers = {{"User-Agent", updateUserAgent(o_.current)}};
  // Pieces arrive in curl's small buffers; they reach the file in 1 MiB writes.
  std::string pending;
  pending.reserve(1 << 20);
  auto flush = [&] {
    std::string_view d = pending;
    while (!d.empty()) {
      ssize_t n = ::write(fd, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    pending.clear();
    return true;
  };
  rq.onData = [&](std::string_view d) {
    if (got + d.size() > cap) d = d.substr(0, cap - got);
    h.update(d);
    got += d.size();
    pending.append(d);
    if (pending.size() >= (1 << 20) && !flush()) {
      writeErr = true;
      return false;
    }
    return got < cap;
  };
  auto [c, cancel] = Context::withTimeout(ctx_, o_.timings.installerBound);
  auto res = client_.send(c, rq);
  cancel();
  if (!writeErr && !flush()) writeErr = true;
  if (!res || res->status != 200 || writeErr) return drop(fd, "UPDATE_DOWNLOAD_FAILED");
  // No fsync: a file cut short by a crash fails its hash at the next start and before any launch.
  int cr = ::close(fd);
  if (cr != 0) return drop(-1, "UPDATE_DOWNLOAD_FAILED");
  if (got != static_cast<uint64_t>(r.art.size) || h.hex() != r.art.sha256) return drop(-1, "UPDATE_VERIFY_FAILED");
  if (::rename(part.c_str(), target.c_str()) != 0) return drop(-1, "UPDATE_DOWNLOAD_FAILED");
  return {};
}

// ---- restore ------------------------------------------------------------------------------

void updater::restoreDir() {
  bool listed = false;
  auto files = regularFiles(o_.dir, &listed);
  if (!listed) return;
  for (const auto& n : files)
    if (asciiLower(n).ends_with(".part")) removeFile(n);

  bool keepAll = false;
  std::string keepOne;
  std::optional<release> saved;
  auto raw = readDataFile(joinPath(o_.dir, kLatest), kDescMax);
  auto sig = readDataFile(joinPath(o_.dir, kLatestSig), kDescSigMax);
  auto unreadable = [](const Result<std::string>& r) {
    return !r && !r.error().isErrno(ENOENT) && !r.error().isErrno(EFBIG);
  };
  if (unreadable(raw) || unreadable(sig)) {
    keepAll = true;
  } else if (raw && sig) {
    auto r = verify(*raw, *sig);
    if (r && compareSemver(r->ver, curVer_) > 0) {
      auto h = hashFile(joinPath(o_.dir, r->name));
      if (h && h->first == static_cast<uint64_t>(r->art.size) && h->second == r->art.sha256)
        saved = std::move(*r);
      else if (!h && !h.error().isErrno(ENOENT))
        keepOne = r->name;
    }
  }
  if (saved) {
    std::lock_guard lk(mu_);
    logf("обновления: найдена загруженная версия {}", saved->version);
    latest_ = std::move(*saved);
    state_ = "ready";
    return;
  }
  if (keepAll || !keepOne.empty()) logf("обновления: загруженная версия не прочитана при старте, файлы оставлены");
  if (keepAll) return;
  auto lkeep = asciiLower(keepOne);
  for (const auto& n : regularFiles(o_.dir, &listed)) {
    bool ours = n == kLatest || n == kLatestSig || validInstallerName(n);
    if (!ours) continue;
    if (!keepOne.empty() && (n == kLatest || n == kLatestSig || asciiLower(n) == lkeep)) continue;
    removeFile(n);
  }
}

// ---- apply --------------------------------------------------------------------------------

std::optional<updateFail> updater::beginApplyLocked(bool confirm, const std::string& next, release* r) {
  if (!newerLocked()) return updateFailOf("UPDATE_NONE");
  if (busyLocked()) return updateFailOf("UPDATE_BUSY");
  if (state_ != "ready") return updateFailOf("UPDATE_NOT_READY");
  int64_t views = o_.views ? o_.views() : 0;
  if (views > 0 && !confirm) return updateFailOf("UPDATE_SESSIONS_ACTIVE", views);
  state_ = next;
  reason_.clear();
  *r = *latest_;
  return std::nullopt;
}

std::optional<heldInstaller> updater::holdVerified(const release& r, bool* mismatch) {
  *mismatch = false;
  auto h = o_.installer.openHeldFn(joinPath(o_.dir, r.name));
  if (!h) return std::nullopt;
  if (h->size != static_cast<uint64_t>(r.art.size) || h->sha256 != r.art.sha256) {
    *mismatch = true;
    return std::nullopt;
  }
  return std::move(*h);
}

std::expected<std::string, updateFail> updater::apply(bool confirm) {
  release r;
  std::function<bool()> ui;
  {
    std::lock_guard lk(mu_);
    if (auto f = beginApplyLocked(confirm, "launching", &r)) return std::unexpected(*f);
    ui = uiOpen_;
  }
  auto fault = [&](const char* code) {
    std::lock_guard lk(mu_);
    state_ = "error";
    errCode_ = code;
    return std::unexpected(updateFailOf(code));
  };
  bool mismatch = false;
  auto h = holdVerified(r, &mismatch);
  if (!h) {
    if (mismatch) removeFile(r.name);
    return fault("UPDATE_VERIFY_FAILED");
  }
  auto path = o_.installer.heldPathFn(*h);
  if (!path) {
    logf("обновления: путь установщика не определён: {}", path.error().message());
    return fault("UPDATE_LAUNCH_FAILED");
  }
  bool background = !ui || !ui();
  const auto& launch = o_.installer.launchInstallerFn;
  auto st = launch(*h, *path, background);
  if (!st) {
    if (st.error().is(errUACDenied)) {
      std::lock_guard lk(mu_);
      state_ = "ready";
      reason_ = "uac_denied";
      return std::unexpected(updateFailOf("UPDATE_UAC_DENIED"));
    }
    logf("обновления: установщик не запущен: {}", st.error().message());
    return fault("UPDATE_LAUNCH_FAILED");
  }
  logf("обновления: установщик версии {} запущен", r.version);
  h.reset();
  return std::string("launching");
}

void updater::leaveLaunchLocked(uint64_t seq, const std::string& next, const std::string& code,
                                const std::string& reason) {
  if (state_ != "ready_to_launch" || seq != launchSeq_) return;
  if (auto t = std::exchange(launchTimer_, {})) t();
  state_ = next;
  errCode_ = code;
  reason_ = reason;
}

void updater::startWaitLocked(uint64_t seq) {
  if (auto t = std::exchange(launchTimer_, {})) t();
  launchTimer_ = runAfter(o_.timings.launchWait, [this, seq] {
    std::lock_guard lk(mu_);
    if (state_ != "ready_to_launch" || seq != launchSeq_) return;
    logf("обновления: результат запуска от агента не пришёл за {}, обновление снова готово",
         fmtDur(o_.timings.launchWait));
    leaveLaunchLocked(seq, "ready", "", "");
  });
}

std::expected<std::string, updateFail> updater::applyViaAgent(bool confirm, const std::string& session,
                                                              const updateNotifier* notify) {
  release r;
  uint64_t gen = 0, seq = 0;
  {
    std::lock_guard lk(mu_);
    if (auto f = beginApplyLocked(confirm, "ready_to_launch", &r)) return std::unexpected(*f);
    gen = ++launchGen_;
    seq = ++launchSeq_;
    initSession_ = session;
    startWaitLocked(seq);
  }
  bool mismatch = false;
  bool verified = holdVerified(r, &mismatch).has_value();  // closed again at once
  bool deleteIt = false;
  std::expected<std::string, updateFail> out;
  {
    std::lock_guard lk(mu_);
    if (launchGen_ == gen && state_ == "ready_to_launch") {
      if (launchSeq_ != seq) {
        out = "ready_to_launch";
      } else if (!verified) {
        deleteIt = mismatch;
        leaveLaunchLocked(seq, "error", "UPDATE_VERIFY_FAILED", "");
        out = std::unexpected(updateFailOf("UPDATE_VERIFY_FAILED"));
      } else if (!notify || !*notify || !(*notify)(session, r.name)) {
        leaveLaunchLocked(seq, "ready", "", "");
        out = std::unexpected(updateFailOf("UPDATE_NO_AGENT"));
      } else {
        logf("обновления: агенту сеанса отправлен запуск версии {}", r.version);
        out = "ready_to_launch";
      }
    } else {
      out = std::unexpected(updateFailOf(state_ == "error" || state_ == "idle" ? "UPDATE_NOT_READY" : "UPDATE_BUSY"));
    }
  }
  if (deleteIt) removeFile(r.name);
  return out;
}

void updater::applyResult(const std::string& session, const std::string& result) {
  std::lock_guard lk(mu_);
  if (state_ != "ready_to_launch" || session != initSession_) {
    logf("обновления: результат запуска от агента проигнорирован (состояние {})", state_);
    return;
  }
  if (result == "launched") {
    startWaitLocked(++launchSeq_);
    logf("обновления: повышенный процесс запустил установщик");
  } else if (result == "uac_denied") {
    leaveLaunchLocked(launchSeq_, "ready", "", "uac_denied");
  } else if (result == "failed") {
    leaveLaunchLocked(launchSeq_, "error", "UPDATE_LAUNCH_FAILED", "");
    logf("обновления: повышенный процесс не запустил установщик");
  }
}

void updater::setHooks(std::function<bool()> uiOpen, std::function<void()> quit) {
  std::lock_guard lk(mu_);
  uiOpen_ = std::move(uiOpen);
  quit_ = std::move(quit);
  if (quitPending_ && quit_) {
    quitPending_ = false;
    runAfter(o_.timings.quitDelay, quit_);
  }
}

void updater::scheduleQuit() {
  std::lock_guard lk(mu_);
  if (quit_) {
    runAfter(o_.timings.quitDelay, quit_);
    return;
  }
  quitPending_ = true;
  logf("обновления: выход хоста не задан, хост завершится, когда его зададут");
}

}  // namespace krv
