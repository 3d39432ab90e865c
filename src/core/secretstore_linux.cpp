#include "core/secretstore_linux.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/files.h"
#include "core/sealed.h"

namespace krv {

namespace {

constexpr uint8_t kBlobVersion = 1;
constexpr size_t kHeaderLen = 20;  // version, reserved, key id
constexpr size_t kKeyIdLen = 16;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
static_assert(kHeaderLen + kNonceLen + kTagLen == kMinSealedBlob);

using Key = std::array<uint8_t, 32>;

struct KeyStore {
  std::mutex mu;
  std::optional<std::string> path;  // set by setSealKeyPath
  std::map<std::string, Key> keys;  // loaded keys by key path
};

KeyStore& store() {
  static KeyStore s;
  return s;
}

// Key failures carry their cause as text only: an unreadable key is a temporary failure of the
// sealed file, never a permission refusal of the file itself, so no errno may leak into the
// chain that a store inspects.
Error keyError(std::string_view what, int err) {
  return Error(fmt::format("ключ хранилища секретов: {}: {}", what, std::strerror(err)));
}

// Key ids let a blob say which key sealed it without revealing anything about the key.
std::array<uint8_t, kKeyIdLen> keyId(const Key& k) {
  static constexpr char kDomain[] = "korvane-seal key id";
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned dl = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, kDomain, sizeof kDomain);
  EVP_DigestUpdate(c, k.data(), k.size());
  EVP_DigestFinal_ex(c, d, &dl);
  EVP_MD_CTX_free(c);
  std::array<uint8_t, kKeyIdLen> id;
  std::memcpy(id.data(), d, id.size());
  return id;
}

// mkdir -p with 0700 for every folder it makes; the last one is then checked to be a real
// folder of ours and narrowed to 0700.
Status ensureKeyDir(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return fail(keyError("каталог " + cur, errno));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(keyError("каталог " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(keyError("каталог " + dir + " не является каталогом", ENOTDIR));
  if (st.st_uid != ::geteuid()) return fail(keyError("каталог " + dir + " принадлежит другому пользователю", EPERM));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(keyError("каталог " + dir, errno));
  return {};
}

// Reads an existing key file. nullopt when there is none.
Result<std::optional<Key>> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Key>{};
    if (errno == ELOOP) return fail(keyError(path + " — символическая ссылка", ELOOP));
    return fail(keyError(path, errno));
  }
  struct stat st{};
  Key k{};
  auto done = [&](Error e) {
    ::close(fd);
    zero(k.data(), k.size());
    return fail(std::move(e));
  };
  if (::fstat(fd, &st) != 0) return done(keyError(path, errno));
  if (!S_ISREG(st.st_mode)) return done(keyError(path + " не является обычным файлом", EINVAL));
  if (st.st_uid != ::geteuid()) return done(keyError(path + " принадлежит другому пользователю", EPERM));
  if (st.st_size != off_t(k.size())) return done(keyError(path + ": неверный размер ключа", EINVAL));
  size_t got = 0;
  while (got < k.size()) {
    ssize_t n = ::read(fd, k.data() + got, k.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done(keyError(path, errno));
    if (n == 0) return done(keyError(path + ": неверный размер ключа", EINVAL));
    got += size_t(n);
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);  // best effort: the key is read either way
  ::close(fd);
  return std::optional<Key>{k};
}

// Makes a new key file. The key is written to an exclusive temporary file first and then
// linked under the real name, so no reader ever sees a partly written key; losing the race
// to another process gives EEXIST, and the caller reads the winner's key.
Status createKey(const std::string& path) {
  const std::string dir = dirName(path);
  Key k{};
  uint8_t rnd[8];
  if (RAND_bytes(k.data(), int(k.size())) != 1 || RAND_bytes(rnd, sizeof rnd) != 1)
    return fail(keyError("нет случайных чисел", EIO));
  std::string tmp = joinPath(dir, fmt::format(".key-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.tmp", rnd[0],
                                              rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    zero(k.data(), k.size());
    return fail(keyError(tmp, errno));
  }
  size_t off = 0;
  int err = 0;
  while (off < k.size()) {
    ssize_t n = ::write(fd, k.data() + off, k.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    off += size_t(n);
  }
  zero(k.data(), k.size());
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return {};  // another process made it first
  if (err != 0) return fail(keyError(path, err));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The key of the current key path; made when `create` is set and there is none.
Result<std::optional<Key>> currentKey(bool create) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  std::string path = s.path ? *s.path : defaultSealKeyPath();
  if (path.empty()) return fail(keyError("не определён каталог ключа (нет XDG_STATE_HOME и HOME)", ENOENT));
  if (auto it = s.keys.find(path); it != s.keys.end()) return std::optional<Key>{it->second};
  if (create) {
    if (auto st = ensureKeyDir(dirName(path)); !st) return fail(st.error());
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto k = readKey(path);
    if (!k) return fail(k.error());
    if (*k) {
      s.keys[path] = **k;
      return k;
    }
    if (!create) return k;
    if (auto st = createKey(path); !st) return fail(st.error());
  }
  return fail(keyError(path + " не удалось создать", EAGAIN));
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

std::string defaultSealKeyPath() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return joinPath(joinPath(xdg, "korvane-seal"), "key");
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return joinPath(home, ".local/state/korvane-seal/key");
  // No environment (started by a bare supervisor): the account's home from the user database.
  passwd pw{}, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && pw.pw_dir && pw.pw_dir[0] == '/')
    return joinPath(pw.pw_dir, ".local/state/korvane-seal/key");
  return {};
}

void setSealKeyPath(std::string path) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  s.path = std::move(path);
}

std::string sealKeyPath() {
  auto& s = store();
  std::lock_guard lk(s.mu);
  return s.path ? *s.path : defaultSealKeyPath();
}

void forgetSealKeys() {
  auto& s = store();
  std::lock_guard lk(s.mu);
  for (auto& [_, k] : s.keys) zero(k.data(), k.size());
  s.keys.clear();
}

Result<std::string> protect(std::string_view plaintext, std::string_view label) {
  auto key = currentKey(true);
  if (!key) return fail(key.error());
  Key k = **key;
  std::string blob(kMinSealedBlob + plaintext.size(), '\0');
  auto* b = reinterpret_cast<uint8_t*>(blob.data());
  b[0] = kBlobVersion;
  auto id = keyId(k);
  std::memcpy(b + 4, id.data(), id.size());
  uint8_t* nonce = b + kHeaderLen;
  uint8_t* tag = nonce + kNonceLen;
  uint8_t* ct = tag + kTagLen;
  auto bad = [&](std::string_view what) {
    zero(k.data(), k.size());
    return fail(Error(fmt::format("запечатывание: {}", what)));
  };
  if (RAND_bytes(nonce, int(kNonceLen)) != 1) return bad("нет случайных чисел");
  CipherCtx c;
  int n = 0;
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_AEAD_SET_IVLEN, int(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, k.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &n, b, int(kHeaderLen)) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &n, reinterpret_cast<const uint8_t*>(label.data()), int(label.size())) != 1)
    return bad("ошибка шифра");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.p, ct, &n, reinterpret_cast<const uint8_t*>(plaintext.data()), int(plaintext.size())) != 1)
    return bad("ошибка шифра");
  if (EVP_EncryptFinal_ex(c.p, ct + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), tag) != 1)
    return bad("ошибка шифра");
  zero(k.data(), k.size());
  return blob;
}

Result<std::string> unprotect(std::string_view blob, std::string_view label) {
  if (blob.size() < kMinSealedBlob)
    return fail(makeDpapiError(kCodeInvalidData, Error("запечатанные данные слишком короткие")));
  const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
  if (b[0] != kBlobVersion)
    return fail(makeDpapiError(kCodeInvalidData, Error(fmt::format("неизвестная версия запечатанных данных {}", b[0]))));
  auto key = currentKey(false);
  if (!key) return fail(key.error());  // the key is there but unreadable now: temporary
  if (!*key) return fail(makeDpapiError(kCodeBadData, Error("ключ, которым запечатан файл, отсутствует")));
  Key k = **key;
  auto id = keyId(k);
  if (std::memcmp(b + 4, id.data(), id.size()) != 0) {
    zero(k.data(), k.size());
    return fail(makeDpapiError(kCodeBadData, Error("файл запечатан другим ключом")));
  }
  const uint8_t* nonce = b + kHeaderLen;
  const uint8_t* tag = nonce + kNonceLen;
  const uint8_t* ct = tag + kTagLen;
  size_t ctLen = blob.size() - kMinSealedBlob;
  std::string out(ctLen, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  CipherCtx c;
  int n = 0;
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_AEAD_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.p, nullptr, nullptr, k.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &n, b, int(kHeaderLen)) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &n, reinterpret_cast<const uint8_t*>(label.data()), int(label.size())) == 1 &&
            (ctLen == 0 || EVP_DecryptUpdate(c.p, o, &n, ct, int(ctLen)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), const_cast<uint8_t*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(c.p, o + ctLen, &n) == 1;
  zero(k.data(), k.size());
  if (!ok) {
    zero(out);
    return fail(makeDpapiError(kCodeBadData, Error("проверка целостности не прошла")));
  }
  return out;
}

}  // namespace krv
