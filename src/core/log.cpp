#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace krv {

void logLine(std::string_view msg) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(msg);
  line.push_back('\n');
  std::lock_guard lk(mu);
  (void)!::write(2, line.data(), line.size());
}

}  // namespace krv
