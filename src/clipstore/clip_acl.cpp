#include "clipstore/clip_acl.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

namespace krv {

std::string sidOfUID(uid_t uid) { return uid == 0 ? std::string(kSIDSystem) : "S-1-22-1-" + std::to_string(uid); }
std::string sidOfGID(gid_t gid) { return "S-1-22-2-" + std::to_string(gid); }

namespace {

std::optional<uint32_t> numAfter(std::string_view sid, std::string_view prefix) {
  if (!sid.starts_with(prefix)) return std::nullopt;
  std::string_view n = sid.substr(prefix.size());
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || p != n.data() + n.size() || n.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uid_t> uidOfSID(std::string_view sid) {
  if (sid == kSIDSystem) return uid_t(0);
  auto v = numAfter(sid, "S-1-22-1-");
  if (!v) return std::nullopt;
  return uid_t(*v);
}

std::optional<gid_t> gidOfSID(std::string_view sid) {
  auto v = numAfter(sid, "S-1-22-2-");
  if (!v) return std::nullopt;
  return gid_t(*v);
}

bool sidValid(std::string_view sid) {
  if (!sid.starts_with("S-1-") || sid.size() > 200) return false;
  size_t parts = 0;
  for (size_t i = 4; i <= sid.size(); i++) {
    size_t j = sid.find('-', i);
    if (j == std::string_view::npos) j = sid.size();
    if (j == i) return false;
    for (size_t k = i; k < j; k++)
      if (sid[k] < '0' || sid[k] > '9') return false;
    parts++;
    i = j;
  }
  return parts >= 1;
}

// ---- SDDL ----

namespace {

std::optional<std::string> sddlSID(std::string_view s) {
  if (s == "SY") return std::string(kSIDSystem);
  if (s == "BA") return std::string(kSIDAdmins);
  if (s == "WD" || s == "BU") return std::string(kSIDEveryone);
  if (sidValid(s)) return std::string(s);
  return std::nullopt;
}

std::optional<uint32_t> sddlRights(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0X")) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  }
  if (s.size() % 2) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    std::string_view t = s.substr(i, 2);
    if (t == "FA") v |= kMaskFull;
    else if (t == "FR") v |= kMaskRead;
    else if (t == "FW") v |= kMaskWrite;
    else if (t == "FX") v |= kMaskExec;
    else if (t == "GA") v |= 0x10000000;
    else if (t == "GX") v |= 0x20000000;
    else if (t == "GW") v |= 0x40000000;
    else if (t == "GR") v |= 0x80000000;
    else return std::nullopt;
  }
  return v;
}

}  // namespace

Result<clipSD> parseSDDL(std::string_view s) {
  clipSD sd;
  auto bad = [&] { return failf("SDDL не разобран: {}", s); };
  if (s.starts_with("O:")) {
    size_t e = s.find("D:");
    std::string_view o = s.substr(2, e == std::string_view::npos ? std::string_view::npos : e - 2);
    auto sid = sddlSID(o);
    if (!sid) return bad();
    sd.Owner = *sid;
    s = e == std::string_view::npos ? std::string_view() : s.substr(e);
  }
  if (s.empty()) return sd;
  if (!s.starts_with("D:")) return bad();
  sd.HasDACL = true;
  s.remove_prefix(2);
  while (!s.empty() && s[0] != '(') {
    if (s.starts_with("P")) sd.Protected = true, s.remove_prefix(1);
    else if (s.starts_with("AI") || s.starts_with("AR")) s.remove_prefix(2);
    else return bad();
  }
  while (!s.empty()) {
    if (s[0] != '(') return bad();
    size_t e = s.find(')');
    if (e == std::string_view::npos) return bad();
    std::string_view body = s.substr(1, e - 1);
    s.remove_prefix(e + 1);
    std::vector<std::string_view> f;
    size_t p = 0;
    for (int i = 0; i < 6; i++) {
      size_t q = body.find(';', p);
      f.push_back(body.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
      if (q == std::string_view::npos) break;
      p = q + 1;
    }
    if (f.size() != 6) return bad();
    clipACE a;
    if (f[0] == "A") a.Type = 0;
    else if (f[0] == "D") a.Type = 1;
    else return bad();
    for (size_t i = 0; i < f[1].size(); i += 2) {
      std::string_view t = f[1].substr(i, 2);
      if (t == "OI") a.Flags |= kAceOI;
      else if (t == "CI") a.Flags |= kAceCI;
      else if (t == "NP") a.Flags |= kAceNP;
      else if (t == "IO") a.Flags |= kAceIO;
      else if (t == "ID") a.Flags |= kAceInherited;
      else return bad();
    }
    auto m = sddlRights(f[2]);
    auto sid = sddlSID(f[5]);
    if (!m || !sid) return bad();
    a.Mask = *m;
    a.SID = *sid;
    sd.ACEs.push_back(std::move(a));
  }
  return sd;
}

std::string clipSubdirSDDL(std::string_view svc, std::string_view user) {
  // A POSIX ACL holds one entry per user: a SID already listed (the host running as root, whose
  // SID is SYSTEM's) gets no second entry, or the written list could never read back as itself.
  auto listed = [&](std::string_view sid) { return sid == kSIDSystem || sid == kSIDAdmins; };
  std::string s = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!listed(svc)) s += "(A;OICI;FA;;;" + std::string(svc) + ")";
  if (!user.empty() && user != svc && !listed(user)) s += "(A;OICI;FRFX;;;" + std::string(user) + ")";
  return s;
}

std::vector<clipACE> sortedACEs(std::vector<clipACE> aces) {
  for (auto& a : aces) a.Flags &= uint8_t(~kAceInherited);
  std::sort(aces.begin(), aces.end(), [](const clipACE& a, const clipACE& b) {
    return std::tie(a.SID, a.Mask, a.Flags) < std::tie(b.SID, b.Mask, b.Flags);
  });
  return aces;
}

bool sameDACL(const clipSD& got, const clipSD& want) {
  if (got.Protected != want.Protected) return false;
  return sortedACEs(got.ACEs) == sortedACEs(want.ACEs);
}

std::pair<bool, std::string> clipDaclOK(const std::vector<clipACE>& aces, bool prot, std::string_view svc,
                                        std::string_view by) {
  if (!prot) return {false, "DACL не защищён"};
  std::string need[3] = {std::string(kSIDSystem), std::string(kSIDAdmins), std::string(svc)};
  bool seen[3] = {false, false, false};
  auto needed = [&](const std::string& sid) -> int {
    for (int i = 0; i < 3; i++)
      if (need[i] == sid) return i;
    return -1;
  };
  for (const auto& a : sortedACEs(aces)) {
    if (a.Type != 0 && a.Type != 1) return {false, "ACE неподдерживаемого типа"};
    int n = needed(a.SID);
    if (a.Type == 1) {
      if (n >= 0) return {false, "запрещающий ACE для " + a.SID};
      continue;
    }
    if (n < 0) {
      if (!by.empty() && a.SID == by) {
        if (a.Mask & kMaskBeyondReadExec) return {false, "лишние права для by: больше чтения"};
        continue;
      }
      return {false, "лишний разрешающий ACE для " + a.SID};
    }
    if ((a.Mask & kMaskFull) == kMaskFull && a.Flags == (kAceOI | kAceCI))
      for (int i = 0; i < 3; i++)
        if (need[i] == a.SID) seen[i] = true;
  }
  for (int i = 0; i < 3; i++)
    if (!seen[i]) return {false, "нет полного наследуемого ACE для " + need[i]};
  return {true, "допустим"};
}

std::vector<clipACE> clipFileACEsFrom(const std::vector<clipACE>& folder) {
  std::vector<clipACE> out;
  for (const auto& a : sortedACEs(folder)) {
    if (!(a.Flags & kAceOI)) continue;
    clipACE f = a;
    if (a.Mask & 0x80000000) f.Mask |= 0x00120089;
    if (a.Mask & 0x40000000) f.Mask |= 0x00120116;
    if (a.Mask & 0x20000000) f.Mask |= 0x001200A0;
    if (a.Mask & 0x10000000) f.Mask |= 0x001F01FF;
    f.Mask &= 0x0FFFFFFF;
    f.Flags = 0;
    out.push_back(std::move(f));
  }
  return out;
}

bool clipFileDaclMatches(const std::vector<clipACE>& want, const std::vector<clipACE>& got, bool prot,
                         bool hasExplicit) {
  if (prot || hasExplicit) return false;
  using key = std::tuple<uint8_t, uint32_t, std::string>;
  std::set<key> w, g;
  for (const auto& a : want) w.insert({a.Type, a.Mask, a.SID});
  for (const auto& a : got) g.insert({a.Type, a.Mask, a.SID});
  return w == g;
}

// ---- POSIX ACLs ----

namespace {

struct aclHolder {
  acl_t a = nullptr;
  ~aclHolder() {
    if (a) acl_free(a);
  }
};

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

unsigned permsOf(acl_entry_t e) {
  acl_permset_t ps;
  if (acl_get_permset(e, &ps) != 0) return 0;
  return (acl_get_perm(ps, ACL_READ) ? 4u : 0u) | (acl_get_perm(ps, ACL_WRITE) ? 2u : 0u) |
         (acl_get_perm(ps, ACL_EXECUTE) ? 1u : 0u);
}

uint32_t maskOfPerms(unsigned p) {
  if (p == 7) return kMaskFull;
  if (p == 5) return kMaskReadExec;
  uint32_t m = 0;
  if (p & 4) m |= kMaskRead;
  if (p & 2) m |= kMaskWrite;
  if (p & 1) m |= kMaskExec;
  return m;
}

unsigned permsOfMask(uint32_t m) {
  if ((m & kMaskFull) == kMaskFull || (m & 0x10000000)) return 7;
  unsigned p = 0;
  if (m & (0x1 | 0x80000000)) p |= 4;
  if (m & (0x2 | 0x4 | 0x40000000)) p |= 2;
  if (m & (0x20 | 0x20000000)) p |= 1;
  return p;
}

// Rights per SID of one ACL, after the mask. `ownerSID` stands for user::, `groupSID` for group::.
Result<std::map<std::string, unsigned>> rightsOf(acl_t a, const std::string& ownerSID, const std::string& groupSID) {
  std::map<std::string, unsigned> out;
  unsigned mask = 7;
  bool hasMask = false;
  struct item {
    std::string sid;
    unsigned perms;
    bool masked;
  };
  std::vector<item> items;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(a, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(e, &tag) != 0) return fail(Error::lastOS("acl_get_tag_type"));
    unsigned p = permsOf(e);
    switch (tag) {
      case ACL_USER_OBJ: items.push_back({ownerSID, p, false}); break;
      case ACL_GROUP_OBJ: items.push_back({groupSID, p, true}); break;
      case ACL_OTHER: items.push_back({std::string(kSIDEveryone), p, false}); break;
      case ACL_MASK: mask = p, hasMask = true; break;
      case ACL_USER: {
        auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
        if (!q) return fail(Error::lastOS("acl_get_qualifier"));
        items.push_back({sidOfUID(*q), p, true});
        acl_free(q);
        break;
      }
      case ACL_GROUP: {
        auto* q = static_cast<gid_t*>(acl_get_qualifier(e));
        if (!q) return fail(Error::lastOS("acl_get_qualifier"));
        items.push_back({sidOfGID(*q), p, true});
        acl_free(q);
        break;
      }
      default: break;
    }
  }
  for (const auto& it : items) out[it.sid] |= it.masked && hasMask ? (it.perms & mask) : it.perms;
  return out;
}

}  // namespace

Result<std::string> fdOwnerSID(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat"));
  return sidOfUID(st.st_uid);
}

Result<clipSD> readFolderSD(int fd, std::string_view creatorSID) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat"));
  std::string p = procPath(fd);
  aclHolder acc, def;
  acc.a = acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
  if (!acc.a) return fail(Error::lastOS("acl_get_file"));
  std::string owner = sidOfUID(st.st_uid), group = sidOfGID(st.st_gid);
  auto a = rightsOf(acc.a, owner, group);
  if (!a) return fail(a.error());
  std::map<std::string, unsigned> d;
  if (S_ISDIR(st.st_mode)) {
    def.a = acl_get_file(p.c_str(), ACL_TYPE_DEFAULT);
    if (!def.a) return fail(Error::lastOS("acl_get_file default"));
    if (acl_entries(def.a) > 0) {
      auto r = rightsOf(def.a, std::string(creatorSID), group);
      if (!r) return fail(r.error());
      d = std::move(*r);
    }
  }
  clipSD sd;
  sd.Owner = owner;
  sd.HasDACL = true;
  sd.Protected = true;
  sd.ACEs.push_back({0, kAceOI | kAceCI, kMaskFull, std::string(kSIDSystem)});
  sd.ACEs.push_back({0, kAceOI | kAceCI, kMaskFull, std::string(kSIDAdmins)});
  std::set<std::string> sids;
  for (auto& [s, _] : *a) sids.insert(s);
  for (auto& [s, _] : d) sids.insert(s);
  for (const auto& s : sids) {
    if (s == kSIDSystem) continue;  // root: the implicit SYSTEM entry
    unsigned ap = a->count(s) ? a->at(s) : 0, dp = d.count(s) ? d.at(s) : 0;
    if (ap == dp) {
      if (ap) sd.ACEs.push_back({0, kAceOI | kAceCI, maskOfPerms(ap), s});
      continue;
    }
    if (ap) sd.ACEs.push_back({0, 0, maskOfPerms(ap), s});
    if (dp) sd.ACEs.push_back({0, kAceOI | kAceCI | kAceIO, maskOfPerms(dp), s});
  }
  return sd;
}

Status dropAccountACL(int fd, uid_t uid, gid_t gid) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat"));
  const std::string p = procPath(fd);
  for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(st.st_mode)) break;
    aclHolder a;
    a.a = acl_get_file(p.c_str(), type);
    if (!a.a) {
      if (errno == ENOTSUP) return {};
      return fail(Error::lastOS("acl_get_file"));
    }
    bool dropped = false;
    acl_entry_t e;
    for (int id = ACL_FIRST_ENTRY; acl_get_entry(a.a, id, &e) == 1;) {
      acl_tag_t tag;
      if (acl_get_tag_type(e, &tag) != 0) return fail(Error::lastOS("acl_get_tag_type"));
      bool match = false;
      if (tag == ACL_USER || tag == ACL_GROUP) {
        void* q = acl_get_qualifier(e);
        if (!q) return fail(Error::lastOS("acl_get_qualifier"));
        match = tag == ACL_USER ? *static_cast<uid_t*>(q) == uid : *static_cast<gid_t*>(q) == gid;
        acl_free(q);
      }
      if (match) {
        // Deleting moves the walk on by itself; it starts again from the first entry.
        if (acl_delete_entry(a.a, e) != 0) return fail(Error::lastOS("acl_delete_entry"));
        dropped = true;
        id = ACL_FIRST_ENTRY;
        continue;
      }
      id = ACL_NEXT_ENTRY;
    }
    if (!dropped) continue;
    if (acl_entries(a.a) > 0 && acl_calc_mask(&a.a) != 0) return fail(Error::lastOS("acl_calc_mask"));
    if (acl_set_file(p.c_str(), type, a.a) != 0) return fail(Error::lastOS("acl_set_file"));
  }
  return {};
}

Status writeFolderSD(int fd, const clipSD& sd, std::string_view creatorSID) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::lastOS("fstat"));
  std::string owner = sidOfUID(st.st_uid), group = sidOfGID(st.st_gid);
  std::map<std::string, unsigned> acc, def;
  for (const auto& a : sd.ACEs) {
    if (a.Type != 0 || a.SID == kSIDAdmins) continue;  // deny: no entry; Administrators: implicit
    unsigned p = permsOfMask(a.Mask);
    if (!(a.Flags & kAceIO)) acc[a.SID] |= p;
    if (a.Flags & (kAceOI | kAceCI)) def[a.SID] |= p;
  }
  auto build = [&](std::map<std::string, unsigned>& m, const std::string& userObj, bool named, acl_t* out) -> Status {
    std::string text;
    auto take = [&](const std::string& sid) {
      auto it = m.find(sid);
      unsigned p = it == m.end() ? 0 : it->second;
      if (it != m.end()) m.erase(it);
      return p;
    };
    auto rwx = [](unsigned p) {
      return std::string{p & 4 ? 'r' : '-', p & 2 ? 'w' : '-', p & 1 ? 'x' : '-'};
    };
    unsigned u = userObj == kSIDSystem ? 7 : take(userObj);
    if (userObj == kSIDSystem) m.erase(std::string(kSIDSystem));
    // Entries made by another account (root, during installation) keep the creator's rights.
    if (auto uid = uidOfSID(userObj); named && uid && *uid != 0 && u) text += "u:" + std::to_string(*uid) + ":" + rwx(u) + ",";
    text += "u::" + rwx(u) + ",g::" + rwx(take(group)) + ",o::" + rwx(take(std::string(kSIDEveryone)));
    for (const auto& [sid, p] : m) {
      if (sid == kSIDSystem) continue;
      if (auto uid = uidOfSID(sid)) text += ",u:" + std::to_string(*uid) + ":" + rwx(p);
      else if (auto gid = gidOfSID(sid)) text += ",g:" + std::to_string(*gid) + ":" + rwx(p);
      else return failf("SID {} не переводится в запись ACL", sid);
    }
    acl_t a = acl_from_text(text.c_str());
    if (!a) return fail(Error::lastOS("acl_from_text"));
    if (acl_calc_mask(&a) != 0) {
      acl_free(a);
      return fail(Error::lastOS("acl_calc_mask"));
    }
    *out = a;
    return {};
  };
  aclHolder a, d;
  if (auto s = build(acc, owner, false, &a.a); !s) return s;
  std::string p = procPath(fd);
  if (acl_set_file(p.c_str(), ACL_TYPE_ACCESS, a.a) != 0) return fail(Error::lastOS("acl_set_file"));
  if (S_ISDIR(st.st_mode)) {
    if (def.empty()) {
      if (acl_delete_def_file(p.c_str()) != 0) return fail(Error::lastOS("acl_delete_def_file"));
      return {};
    }
    if (auto s = build(def, std::string(creatorSID), true, &d.a); !s) return s;
    if (acl_set_file(p.c_str(), ACL_TYPE_DEFAULT, d.a) != 0) return fail(Error::lastOS("acl_set_file default"));
  }
  return {};
}

}  // namespace krv
