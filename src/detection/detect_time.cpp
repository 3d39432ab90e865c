#include "detection/detect_time.h"

#include <ctime>

#include <fmt/format.h>

namespace krv {

using namespace std::chrono;

WallTime wallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{seconds{ts.tv_sec} + nanoseconds{ts.tv_nsec}};
}

void appendRFC3339(std::string& out, WallTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;  // non-negative
  long long ns = tod.count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  char buf[48];
  auto* end = fmt::format_to(buf, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                             unsigned(ymd.month()), unsigned(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  out.append(buf, end);
  if (frac) {
    char f[10];
    fmt::format_to(f, "{:09d}", frac);
    int n = 9;
    while (n > 0 && f[n - 1] == '0') --n;
    out += '.';
    out.append(f, n);
  }
  out += 'Z';
}

std::string formatRFC3339(WallTime t) {
  std::string s;
  appendRFC3339(s, t);
  return s;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<WallTime> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  // Nanoseconds since 1970 in 64 bits cover the years 1678 to 2261; outside them the sum below
  // would overflow.
  if (y < 1678 || y > 2261) return std::nullopt;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  size_t p = 19;
  long long frac = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    int nd = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (nd < 9) {
        frac = frac * 10 + (s[p] - '0');
        ++nd;
      }
      ++p;
    }
    if (p == start) return std::nullopt;
    for (; nd < 9; ++nd) frac *= 10;
  }
  long long offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 3600LL + om * 60LL) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  WallTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{frac};
  return t - seconds{offset};
}

std::string detectDayName(WallTime t) {
  year_month_day ymd{floor<days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

bool validDayName(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return false;
  return year_month_day{year{y}, month{unsigned(m)}, day{unsigned(d)}}.ok();
}

std::optional<Duration> wallClockStep(WallTime wall0, Duration boot0, WallTime wall1, Duration boot1) {
  Duration step = (wall1 - wall0) - (boot1 - boot0);
  if (step < kClockStepMin && step > -Duration(kClockStepMin)) return std::nullopt;
  return step;
}

std::string clockStepText(Duration d) {
  long long s = duration_cast<seconds>(d).count();
  char sign = s < 0 ? '-' : '+';
  unsigned long long a = s < 0 ? 0ULL - static_cast<unsigned long long>(s) : static_cast<unsigned long long>(s);
  if (a < 60) return fmt::format("{}{}s", sign, a);
  if (a < 3600) return fmt::format("{}{}m{}s", sign, a / 60, a % 60);
  return fmt::format("{}{}h{}m{}s", sign, a / 3600, a / 60 % 60, a % 60);
}

}  // namespace krv
