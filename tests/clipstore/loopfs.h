// File-system images that a test makes and loop-mounts under a temporary folder, never the
// machine's own disk. Needs root and loop devices; `skip` says why when they are missing.
// Every command is bounded by timeout(1); the destructor unmounts (lazily if need be) and
// removes the image and the folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/tmp_dir.h"

namespace krv::testfs {

// The access lists of a path as getfacl prints them (numeric ids, no header), "" on failure.
inline std::string getfacl(const std::string& p) {
  std::string out;
  FILE* f = ::popen(("timeout 20 getfacl -cpn '" + p + "' 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

inline int sh(const std::string& cmd) {
  int rc = std::system(("timeout 120 sh -c '" + cmd + "' >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class loopMount {
 public:
  // fstype: "ext4", "btrfs", "tmpfs" (no image); sizeMiB of a sparse image.
  loopMount(const std::string& fstype, int sizeMiB, const std::string& mountOpts = "") {
    if (::geteuid() != 0) {
      skip = "нужен root для loop-монтирования";
      return;
    }
    try {
      tmp_.emplace("loopfs");
    } catch (const std::system_error&) {
      skip = "mkdtemp";
      return;
    }
    base = tmp_->path;
    ::chmod(base.c_str(), 0755);  // test users must reach the mount
    point = base + "/mnt";
    std::filesystem::create_directory(point);
    std::string opts = mountOpts.empty() ? "" : " -o " + mountOpts;
    if (fstype == "tmpfs") {
      if (sh("mount -t tmpfs" + (opts.empty() ? std::string(" -o size=16m") : opts) + " tmpfs " + point) != 0) {
        skip = "tmpfs не смонтирован";
        return;
      }
      mounted = true;
      return;
    }
    image = base + "/img";
    std::string mkfs = fstype == "btrfs" ? "mkfs.btrfs -q -f " : fstype == "vfat" ? "mkfs.vfat " : "mkfs." + fstype + " -q -F ";
    if (sh("truncate -s " + std::to_string(sizeMiB) + "M " + image) != 0 || sh(mkfs + image) != 0) {
      skip = "mkfs." + fstype + " недоступен";
      return;
    }
    if (sh("mount -o loop" + (mountOpts.empty() ? "" : "," + mountOpts) + " -t " + fstype + " " + image + " " + point) != 0) {
      skip = "loop-устройство не создано или " + fstype + " не поддерживается ядром";
      return;
    }
    mounted = true;
  }
  ~loopMount() {
    if (mounted && sh("umount " + point) != 0) sh("umount -l " + point);
  }
  bool umount() {
    if (!mounted) return true;
    mounted = sh("umount " + point) != 0;
    return !mounted;
  }
  bool remount(const std::string& at) {
    if (sh("mount -o loop " + image + " " + at) != 0) return false;
    point = at;
    mounted = true;
    return true;
  }
  loopMount(const loopMount&) = delete;
  loopMount& operator=(const loopMount&) = delete;

  std::string skip, base, point, image;
  bool mounted = false;

 private:
  std::optional<krvtest::tmpDir> tmp_;  // base; removed after the unmount above
};

#define KRV_NEED_MOUNT(m)                                 \
  do {                                                    \
    if (!(m).skip.empty()) GTEST_SKIP() << (m).skip;      \
  } while (0)

}  // namespace krv::testfs
