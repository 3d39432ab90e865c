// Who listens on a TCP address: tcpListenerPIDs reads /proc/net/tcp and /proc/net/tcp6 and maps
// listening socket inodes to process ids through /proc/<pid>/fd; a listener whose owner is not
// visible (another user's process) is reported with process id 0, a stranger, never as
// "nobody". go2rtc's launch asks it whether its port is another program's. Stateless; safe from
// any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace krv {

inline const ErrorId errProcNetUnreadable{"таблица TCP-слушателей не прочитана"};

// What tcpListenerPIDs reads the system through; a test hands its own table to the call.
struct listenerOps {
  // The text of /proc/net/tcp (family 4) or /proc/net/tcp6 (family 6).
  std::function<Result<std::string>(int family)> readTable;
  // Process ids holding a socket with this inode; empty when no visible process does.
  std::function<std::vector<int>(unsigned long inode)> inodeOwners;
  // The real reads of /proc.
  static listenerOps real();
};

// Process ids listening on an IPv4 address and port given as "a.b.c.d:port" (or the
// IPv4-mapped IPv6 form "[::ffff:a.b.c.d]:port"): listeners on exactly that address, on 0.0.0.0,
// on "::" or on the IPv4-mapped form. IPv4 rows first; 0 stands for an owner we cannot see.
// Anything else is "адрес "<text>": нужен IPv4:порт".
Result<std::vector<int>> tcpListenerPIDs(const std::string& addr, const listenerOps& ops = listenerOps::real());

}  // namespace krv
