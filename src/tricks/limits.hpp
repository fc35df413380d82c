// The process's own limits on memory, which every reservation is sized to.
#pragma once

#include <cstddef>

namespace tricks {

// The address space the process may take: the smaller of its RLIMIT_AS and RLIMIT_DATA (a
// private writable mapping counts against both, reserved or not), or 0 when neither is set.
// Read once.
std::size_t memoryLimit();

// A reservation of wanted bytes, or, under a limit, of at most that limit divided by share
// (rounded down to whole pages, and no smaller than least).
std::size_t reservationOf(std::size_t wanted, std::size_t share, std::size_t least);

}  // namespace tricks
