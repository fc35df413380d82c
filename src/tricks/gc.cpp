// Collector start-up and the GMP memory hooks.
#include "tricks/gc.hpp"

#include <gc/gc_inline.h>
#include <gmp.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "tricks/limits.hpp"

namespace tricks {
namespace {
// GMP's own memory is ordinary heap memory that GMP frees itself: the scratch of large
// multiplications, divisions and conversions, which it links through the blocks themselves.
// Numbers never live there: their limbs are pointer-free collected blocks that bigint.cpp
// writes through GMP's low-level functions, and GMP never reallocates or frees one. (GMP's
// blocks in the collector's heap had to be scanned for those links, and every limb of every
// number with them.)
void* gmpAlloc(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) outOfMemory();
  return p;
}
void* gmpRealloc(void* p, std::size_t, std::size_t n) {
  void* q = std::realloc(p, n);
  if (!q) outOfMemory();
  return q;
}
void gmpFree(void* p, std::size_t) { std::free(p); }
}  // namespace

void outOfMemory() { throw std::bad_alloc(); }

namespace detail {
void* FreeLists::refill(std::size_t k, std::size_t bytes) {
  if (!owner) owner = threadTag();
  if (owner != threadTag()) return allocCollected(bytes);
  // The collector adds its byte to this request and rounds up: objects of exactly k granules.
  void* list = GC_malloc_many(k * kGranule - 1);
  if (!list) return allocCollected(bytes);
  heads[k] = GC_NEXT(list);
  GC_NEXT(list) = nullptr;
  return list;
}

void* AtomicBatches::refill(std::size_t k, std::size_t bytes) {
  if (!FreeLists::owner) FreeLists::owner = threadTag();
  if (FreeLists::owner != threadTag()) return allocAtomicLarge(bytes);
  void* list = nullptr;
  // Unlike GC_malloc_many, this takes the whole size of the objects, extra byte included: a
  // multiple of the granule.
  GC_generic_malloc_many(k * FreeLists::kGranule, GC_I_PTRFREE, &list);
  if (!list) return allocAtomicLarge(bytes);
  // Nothing is allocated while the list is moved into the slots, so no collection can take
  // the members that only the list links (objects past the batch are left to the collector).
  void* first = list;
  list = GC_NEXT(list);
  uint32_t c = 0;
  for (; list && c < kBatch; list = GC_NEXT(list)) slots[k][c++] = list;
  counts[k] = c;
  return first;
}
}  // namespace detail

namespace {
std::size_t gLeastBytesAllocd = 1;  // the collector's own floor, read at start-up
}  // namespace

namespace {
std::atomic<std::size_t> gRootBytes[static_cast<unsigned>(Roots::Count)];
}  // namespace

void paceForRoots(Roots which, std::size_t bytes) {
  // Only stores numbers: also called while the collector runs.
  gRootBytes[static_cast<unsigned>(which)].store(bytes, std::memory_order_relaxed);
  std::size_t total = 0;
  for (const auto& b : gRootBytes) total += b.load(std::memory_order_relaxed);
  GC_set_min_bytes_allocd(std::max(gLeastBytesAllocd, total / 2));
}

void initMemory() {
  static bool done = false;
  if (done) return;
  done = true;
  // One marker thread: with small heaps, the hand-offs between parallel markers cost far more
  // than they save (measured: twice the run time of a call-heavy program).
  GC_set_markers_count(1);
  // Of the static data, only the program's own is scanned: no shared library (the C and C++
  // libraries, GMP, libedit) keeps a reference to collected memory, but their data segments
  // hold words that can look like one (measured: after a failed computation in the REPL, one
  // such word kept its whole garbage alive in about half the runs, depending on where the
  // heap was mapped, and every later input ran out of memory).
  GC_set_no_dls(1);
  GC_INIT();
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) -> int {
        // The first object listed is the program itself: its writable segments are its data.
        for (int k = 0; k < info->dlpi_phnum; ++k) {
          const auto& ph = info->dlpi_phdr[k];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) {
            char* start = reinterpret_cast<char*>(info->dlpi_addr + ph.p_vaddr);
            GC_add_roots(start, start + ph.p_memsz);
          }
        }
        return 1;
      },
      nullptr);
  // The program writes only to standard output; running out of memory is reported there as
  // a failure, so the collector's own warnings are not printed.
  GC_set_warn_proc(GC_ignore_warn_proc);
  GC_allow_register_threads();
  // At the heap's bound, a failed allocation first collects in full before it gives up: by
  // default it gives up when the last collection was recent, and every later allocation then
  // fails too, however much of the heap has become garbage.
  GC_set_max_retries(3);
  gLeastBytesAllocd = std::max<std::size_t>(1, GC_get_min_bytes_allocd());
  // A small first heap makes the collector run every few thousand calls of a call-heavy
  // program; starting at 4 MiB cuts the run time of such programs by about a third.
  GC_expand_hp(std::size_t{4} << 20);
  // Let the heap grow to twice the live data between collections rather than one and a third:
  // programs that keep large structures alive then spend a third less time marking them.
  GC_set_free_space_divisor(1);
  // Never take more than about three fifths of the machine's memory: a runaway computation
  // then ends in a reported "out of memory" instead of the system killing the process (or
  // its neighbours). The big stack can add up to 4 GiB more.
  // A limit given to the collector itself (GC_MAXIMUM_HEAP_SIZE, read by GC_INIT) stands.
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  // Under a limit on the process's memory, the heap takes at most half of it: the stacks'
  // reservations and the program's own mappings need the rest.
  if (pages > 0 && pageSize > 0 && !std::getenv("GC_MAXIMUM_HEAP_SIZE")) {
    auto most = static_cast<GC_word>(pages) / 5 * 3 * static_cast<GC_word>(pageSize);
    if (std::size_t limit = memoryLimit()) most = std::min<GC_word>(most, limit / 2);
    GC_set_max_heap_size(most);
  }
  mp_set_memory_functions(gmpAlloc, gmpRealloc, gmpFree);
}

}  // namespace tricks
