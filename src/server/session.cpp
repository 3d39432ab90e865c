#include "server/session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/text.h"

namespace krv {

const std::string_view kSessionRefusalPage =
    "<!doctype html><meta charset=utf-8><title>Korvane</title><p>Откройте Korvane заново из меню приложений "
    "или трея.</p><p>Open Korvane again from the application menu or the tray.</p>";

std::string randToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::fputs("сессии: системный источник случайных чисел недоступен\n", stderr);
    std::abort();
  }
  static constexpr char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alpha[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alpha[(acc << (6 - bits)) & 63]);
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

namespace {

// A secret compared in constant time for its length; only the lengths may differ early.
bool sameSecret(std::string_view held, std::string_view given) {
  return held.size() == given.size() && CRYPTO_memcmp(held.data(), given.data(), given.size()) == 0;
}

}  // namespace

std::string sessionCookieName(std::string_view port) { return std::string(kSessionCookiePrefix) + std::string(port); }

sessionStore::sessionStore(clockFn now) : now_(now ? std::move(now) : clockFn([] { return std::chrono::system_clock::now(); })) {}

std::string sessionStore::ticketFor(const peerIdentity& peer) {
  std::string tok = randToken();
  std::lock_guard lk(mu_);
  auto t = now_();
  std::erase_if(tickets_, [&](const ticketInfo& k) { return k.exp <= t; });
  // Kept in the order they were issued: the oldest goes first.
  if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin(), tickets_.end() - (kMaxTickets - 1));
  tickets_.push_back(ticketInfo{tok, t + kTicketLifetime, peer});
  return tok;
}

std::optional<std::string> sessionStore::redeem(std::string_view ticket) {
  std::optional<ticketInfo> found;
  std::chrono::system_clock::time_point t;
  {
    std::lock_guard lk(mu_);
    if (size_t i = findTicketLocked(ticket); i < tickets_.size()) {
      found = std::move(tickets_[i]);
      tickets_.erase(tickets_.begin() + ptrdiff_t(i));
    }
    t = now_();
  }
  if (!found || !(t < found->exp)) return std::nullopt;
  return mintFor(found->peer);
}

std::string sessionStore::mintFor(const peerIdentity& peer) {
  std::string id = randToken();
  // The newest kMaxSessions - 1 of the held ones, then this one.
  sessions_.publishWith([&](const std::shared_ptr<const std::vector<sessionInfo>>& cur) {
    auto next = std::make_shared<std::vector<sessionInfo>>();
    next->reserve(kMaxSessions);
    next->assign(cur->size() >= kMaxSessions ? cur->end() - ptrdiff_t(kMaxSessions - 1) : cur->begin(), cur->end());
    next->push_back({id, peer});
    return std::shared_ptr<const std::vector<sessionInfo>>(std::move(next));
  });
  return id;
}

std::optional<peerIdentity> sessionStore::lookup(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  return sessions_.read([id](const std::vector<sessionInfo>* held) -> std::optional<peerIdentity> {
    const sessionInfo* match = nullptr;
    for (const auto& s : *held) {
      // The scan never stops at a match.
      if (sameSecret(s.id, id)) match = &s;
    }
    if (!match) return std::nullopt;
    return match->peer;
  });
}

size_t sessionStore::findTicketLocked(std::string_view ticket) const {
  size_t match = tickets_.size();
  if (ticket.empty()) return match;
  // The scan never stops at a match.
  for (size_t i = 0; i < tickets_.size(); ++i)
    if (sameSecret(tickets_[i].token, ticket)) match = i;
  return match;
}

bool sessionStore::ticketPending(std::string_view ticket) const {
  std::lock_guard lk(mu_);
  return findTicketLocked(ticket) < tickets_.size();
}

size_t sessionStore::ticketCount() const {
  std::lock_guard lk(mu_);
  return tickets_.size();
}

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    part = trimSpace(part, httpSpace);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (part.substr(0, eq) != name) continue;
    auto v = part.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

}  // namespace krv
