// The day files' line texts and their opening and listing (see detect_day_file.h).
#include "detection/detect_day_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "detection/detect_json.h"

namespace krv {

namespace jt = json_text;

namespace {

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void appendTimeMember(std::string& out, std::string_view key, WallTime t) {
  out += ",\"";
  out += key;
  out += "\":\"";
  appendRFC3339(out, t);
  out += '"';
}

void appendTextMember(std::string& out, std::string_view key, std::string_view v) {
  out += ",\"";
  out += key;
  out += "\":";
  jt::appendString(out, v);
}

void appendClip(std::string& out, const clipInfo& c) {
  out += "{\"state\":";
  jt::appendString(out, c.State);
  fmt::format_to(std::back_inserter(out), ",\"duration_ms\":{},\"pre_ms\":{},\"bytes\":{}", c.DurationMS, c.PreMS,
                 c.Bytes);
  appendTextMember(out, "codec", c.Codec);
  appendTextMember(out, "reason", c.Reason);
  out += c.ShortPreroll ? ",\"short_preroll\":true" : ",\"short_preroll\":false";
  out += c.Capped ? ",\"capped\":true" : ",\"capped\":false";
  if (!c.Root.empty()) appendTextMember(out, "root", c.Root);
  if (c.Unavailable) out += ",\"unavailable\":true";
  out += '}';
}

Error notRegular(int err, const std::string& path) {
  Error e = Error::os(err, "open " + path + ": не обычный файл");
  e.setId(errDayNotRegular);
  return e;
}

}  // namespace

std::string detectEvLine(const detectEvent& e, WallTime at) {
  std::string out;
  out.reserve(400);
  out += "{\"t\":\"ev\"";
  appendTextMember(out, "id", e.ID);
  fmt::format_to(std::back_inserter(out), ",\"rev\":{}", e.Rev);
  appendTextMember(out, "camera", e.Camera);
  appendTextMember(out, "kind", e.Kind);
  appendTextMember(out, "source", e.Source);
  appendTimeMember(out, "started_at", e.StartedAt);
  if (e.EndedAt) appendTimeMember(out, "ended_at", *e.EndedAt);
  else out += ",\"ended_at\":null";
  out += ",\"score\":";
  if (e.Score) appendNumber(out, *e.Score);
  else out += "null";
  if (e.Zone) appendTextMember(out, "zone", *e.Zone);
  else out += ",\"zone\":null";
  out += ",\"armed\":";
  out += e.Armed ? (*e.Armed ? "true" : "false") : "null";
  appendTextMember(out, "cloud", e.Cloud);
  appendTextMember(out, "cloud_host", e.CloudHost);
  appendTimeMember(out, "created", e.Created);
  appendTimeMember(out, "at", at);
  // Versions that order by start alone skip the member.
  if (e.Seq != WallTime{} && e.Seq != e.StartedAt)
    fmt::format_to(std::back_inserter(out), ",\"seq\":{}", e.Seq.time_since_epoch().count());
  if (e.Clip) {
    out += ",\"clip\":";
    appendClip(out, *e.Clip);
  }
  out += '}';
  return out;
}

std::string detectAckLine(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code,
                          WallTime at) {
  std::string out = "{\"t\":\"ack\"";
  appendTextMember(out, "id", id);
  fmt::format_to(std::back_inserter(out), ",\"rev\":{}", rev);
  appendTextMember(out, "cloud", cloud);
  if (!code.empty()) appendTextMember(out, "code", code);
  appendTimeMember(out, "at", at);
  out += '}';
  return out;
}

Result<int> openEventsDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::lastOS("open", dir));
  return fd;
}

eventStoreOps withSystemCalls(eventStoreOps ops) {
  if (!ops.boot) ops.boot = [] { return systemClock()->boot(); };
  if (!ops.openat)
    ops.openat = [](int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); };
  return ops;
}

Result<int> openDayFile(const eventStoreOps& ops, int dirFd, const std::string& name, const std::string& path,
                        int flags) {
  int fd = ops.openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // ELOOP: the name is a link; ENXIO: a socket.
    if (errno == ELOOP || errno == ENXIO) return fail(notRegular(errno, path));
    return fail(Error::lastOS("open", path));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    Error e = Error::lastOS("stat", path);
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(notRegular(EINVAL, path));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

uint64_t regularSize(int dirFd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return uint64_t(st.st_size);
}

std::string dayFilePath(const std::string& dir, const std::string& day) { return joinPath(dir, day + ".jsonl"); }

Result<std::vector<std::string>> listDayFiles(const std::string& dir) {
  std::vector<std::string> days;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return days;
    return fail(Error::lastOS("open", dir));
  }
  errno = 0;
  while (dirent* ent = readdir(d)) {
    std::string_view name = ent->d_name;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir || !name.ends_with(".jsonl")) continue;
    name.remove_suffix(6);
    if (validDayName(name)) days.emplace_back(name);
  }
  closedir(d);
  std::sort(days.begin(), days.end());
  return days;
}

}  // namespace krv
