// Reading the process's memory limits.
#include "tricks/limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace tricks {

std::size_t memoryLimit() {
  static const std::size_t limit = [] {
    std::size_t least = 0;
    for (int which : {RLIMIT_AS, RLIMIT_DATA}) {
      rlimit r = {};
      if (getrlimit(which, &r) != 0 || r.rlim_cur == RLIM_INFINITY) continue;
      auto n = static_cast<std::size_t>(r.rlim_cur);
      // Zero means no limit found yet, so the first finite one is taken as it is; a plain minimum
      // would stay at zero.
      least = least ? std::min(least, n) : n;
    }
    return least;
  }();
  return limit;
}

std::size_t reservationOf(std::size_t wanted, std::size_t share, std::size_t least) {
  const std::size_t limit = memoryLimit();
  if (!limit) return wanted;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t n = std::min(wanted, limit / share) / page * page;
  // The floor can exceed the share: a 64 MiB limit over 16 gives 4 MiB, raised to a least of 8
  // MiB, though not past wanted.
  return std::max(n, std::min(least, wanted));
}

}  // namespace tricks
