// The memo table and its keys.
#include "velmor/memo.hpp"

#include <gc/gc.h>
#include <gc/gc_allocator.h>

#include <algorithm>
#include <unordered_set>

namespace velmor::memo {

namespace {
struct Snapshot {
  const TableEntry* entries;  // sorted by the addresses of name and layer
  uint32_t count;
  uint32_t hash;
};

uint32_t shallowHash(const Value* v, bool inner = false);

// Consistent with value equality: a table hashes its visible names and, one level down, the
// values that are not tables (tables equal by contents have the same visible entries).
uint32_t tableHash(const Table* t) {
  uint32_t h = 0x5bd1e995u;
  uint64_t stamp = Symbol::nextStamp();
  for (; t; t = t->prototype) {
    uint32_t n = t->ownCount();
    for (uint32_t i = 0; i < n; ++i) {
      const TableEntry& e = t->ownEntry(i);
      if (e.name->stamp == stamp) continue;
      h += e.name->hash() + e.layer->hash() + shallowHash(e.value, true);
    }
    for (uint32_t i = 0; i < n; ++i) t->ownEntry(i).name->stamp = stamp;
  }
  return h;
}

uint32_t shallowHash(const Value* v, bool inner) {
  if (!v) return 0;
  switch (v->vkind) {
    case ValueKind::Table:
      return inner ? 0x5bd1e995u : tableHash(static_cast<const Table*>(v));
    case ValueKind::Native:
      return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v) >> 4);
    default:
      return v->hash();
  }
}

bool sameEntries(const Snapshot& a, const Snapshot& b) {
  if (&a == &b) return true;
  if (a.count != b.count || a.hash != b.hash) return false;
  for (uint32_t i = 0; i < a.count; ++i) {
    const TableEntry& x = a.entries[i];
    const TableEntry& y = b.entries[i];
    if (x.name != y.name || x.layer != y.layer) return false;
    if (x.value == y.value) continue;
    if (!x.value || !y.value || !x.value->equalsValue(y.value)) return false;
  }
  return true;
}

struct SnapshotHash {
  std::size_t operator()(const Snapshot* s) const { return s->hash; }
};
struct SnapshotEq {
  bool operator()(const Snapshot* a, const Snapshot* b) const { return sameEntries(*a, *b); }
};
using OuterParts = std::unordered_set<const Snapshot*, SnapshotHash, SnapshotEq,
                                      traceable_allocator<const Snapshot*>>;

// One key with its entry, in one collected object: the memo table's slots point to these.
struct KeyObject {
  const Fun* fn;
  Symbol* layer;
  const Snapshot* outer;
  uint32_t hash;
  uint32_t ownCount;
  Entry entry;
  TableEntry own[];
};

// The memo table: open addressing, at most half full. The slots keep each key's hash, so
// that a probe reads a key only when the hashes agree.
struct Slot {
  uint32_t hash;
  KeyObject* key;  // nullptr: free
};

struct Memo {
  Slot* slots = nullptr;  // scanned, never collected (the table is a root)
  std::size_t capacity = 0;
  std::size_t count = 0;
  OuterParts outers;
};

Memo& theMemo() {
  thread_local Memo* m = new Memo;  // lives as long as the thread's program may run
  return *m;
}

bool sameKey(const KeyObject* k, const Fun* fn, Symbol* layer, const TableEntry* own, uint32_t n,
             const Snapshot* outer) {
  if (k->fn != fn || k->layer != layer || k->ownCount != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (own[i].name != k->own[i].name || own[i].layer != k->own[i].layer) return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    Value* x = own[i].value;
    Value* y = k->own[i].value;
    if (x == y) continue;
    if (!x || !y || !x->equalsValue(y)) return false;
  }
  return k->outer == outer || sameEntries(*k->outer, *outer);
}

void grow(Memo& m) {
  std::size_t capacity = m.capacity ? m.capacity * 2 : 1024;
  auto* slots = static_cast<Slot*>(tricks::allocRoot(capacity * sizeof(Slot)));
  for (std::size_t i = 0; i < m.capacity; ++i) {
    const Slot& s = m.slots[i];
    if (!s.key) continue;
    std::size_t j = s.hash & (capacity - 1);
    while (slots[j].key) j = (j + 1) & (capacity - 1);
    slots[j] = s;
  }
  if (m.slots) GC_FREE(m.slots);
  m.slots = slots;
  m.capacity = capacity;
}

bool byNameAndLayerAddress(const TableEntry& a, const TableEntry& b) {
  return a.name != b.name ? a.name < b.name : a.layer < b.layer;
}

uint32_t hashEntries(const TableEntry* es, uint32_t n) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < n; ++i)
    h += es[i].name->hash() + es[i].layer->hash() + shallowHash(es[i].value);
  return h;
}

// A copy of n entries in memory of its own, for a key that outlives the call.
TableEntry* keep(const TableEntry* es, uint32_t n) {
  auto* copy = static_cast<TableEntry*>(tricks::allocCollected(n * sizeof(TableEntry) + 1));
  std::copy(es, es + n, copy);
  return copy;
}

// The second part of keys of calls of fn made from definition, kept once for each distinct
// content: what the frame sees beyond its own entries.
const Snapshot* outerPart(Memo& m, const TableEntry* own, uint32_t n, Table* definition) {
  GcVector<TableEntry> outer;
  if (definition) {
    outer = definition->visibleFields();
    std::erase_if(outer, [&](const TableEntry& e) {
      for (uint32_t i = 0; i < n; ++i) {
        if (own[i].name == e.name) return true;
      }
      return false;
    });
  }
  std::sort(outer.begin(), outer.end(), byNameAndLayerAddress);
  const auto count = static_cast<uint32_t>(outer.size());
  Snapshot probe{outer.data(), count, hashEntries(outer.data(), count)};
  auto it = m.outers.find(&probe);
  if (it != m.outers.end()) return *it;
  auto* kept = new (tricks::allocCollected(sizeof(Snapshot)))
      Snapshot{keep(outer.data(), count), count, probe.hash};
  m.outers.insert(kept);
  return kept;
}

// What outerPart last gave for a function: valid while its definition table is the same and no
// table of that table's chain has had a binding added or changed since.
struct OuterCache {
  static constexpr uint32_t kChain = 8;  // longer chains are not cached
  Table* definition;
  uint64_t rebindings;
  uint32_t depth;
  const Table* tables[kChain];
  uint32_t counts[kChain];
  const Snapshot* outer;

  bool holdsFor(const Table* d) const {
    if (d != definition || rebindings != tableRebindings()) return false;
    for (uint32_t i = 0; i < depth; ++i) {
      if (tables[i]->ownCount() != counts[i]) return false;
    }
    return true;
  }
};

const Snapshot* cachedOuterPart(Memo& m, const Fun* fn, const TableEntry* own, uint32_t n,
                                Table* definition) {
  auto* cache = static_cast<OuterCache*>(fn->memoOuter);
  if (cache && cache->holdsFor(definition)) return cache->outer;
  const Snapshot* outer = outerPart(m, own, n, definition);
  uint32_t depth = 0;
  for (const Table* t = definition; t; t = t->prototype) {
    if (++depth > OuterCache::kChain) return outer;
  }
  if (!cache) {
    cache = static_cast<OuterCache*>(tricks::allocCollected(sizeof(OuterCache)));
    fn->memoOuter = cache;
  }
  cache->definition = definition;
  cache->rebindings = tableRebindings();
  cache->depth = depth;
  uint32_t i = 0;
  for (const Table* t = definition; t; t = t->prototype, ++i) {
    cache->tables[i] = t;
    cache->counts[i] = t->ownCount();
  }
  cache->outer = outer;
  return outer;
}

// The hash of a key: its parts mixed, so that keys differing in one argument spread.
uint32_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

uint32_t ownHash(const TableEntry* es, uint32_t n) {
  uint64_t h = n;
  for (uint32_t i = 0; i < n; ++i) {
    h = h * 0x100000001b3ull + (es[i].name->hash() ^ (uint64_t{es[i].layer->hash()} << 17));
    h = h * 0x100000001b3ull + shallowHash(es[i].value);
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}
}  // namespace

Probe probe(const Fun* fn, Symbol* layer, TableEntry* own, uint32_t n, Table* definition) {
  Memo& m = theMemo();
  std::sort(own, own + n, byNameAndLayerAddress);
  const uint32_t hashOwn = ownHash(own, n);
  const Snapshot* outer = cachedOuterPart(m, fn, own, n, definition);
  const uint32_t h = mix((reinterpret_cast<uintptr_t>(fn) >> 4) * 0x9E3779B97F4A7C15ull ^
                         (uint64_t{layer->hash()} << 32) ^ hashOwn ^ (uint64_t{outer->hash} << 16));
  Probe p{fn, layer, own, n, hashOwn, outer, h, nullptr};
  if (m.capacity) {
    for (std::size_t i = h & (m.capacity - 1);; i = (i + 1) & (m.capacity - 1)) {
      const Slot& s = m.slots[i];
      if (!s.key) break;
      if (s.hash == h && sameKey(s.key, fn, layer, own, n, outer)) {
        p.found = &s.key->entry;
        break;
      }
    }
  }
  return p;
}

// Keys never move, so the entry made here is the one the finished computation stores into.
Entry* insert(const Probe& p, Value* bottom) {
  Memo& m = theMemo();
  if ((m.count + 1) * 2 > m.capacity) grow(m);
  auto* k = static_cast<KeyObject*>(
      tricks::allocSmall(sizeof(KeyObject) + p.ownCount * sizeof(TableEntry)));
  k->fn = p.fn;
  k->layer = p.layer;
  k->outer = static_cast<const Snapshot*>(p.outer);
  k->hash = p.hash;
  k->ownCount = p.ownCount;
  k->entry = Entry{bottom, 0};
  std::copy(p.own, p.own + p.ownCount, k->own);
  std::size_t i = p.hash & (m.capacity - 1);
  while (m.slots[i].key) i = (i + 1) & (m.capacity - 1);
  m.slots[i] = Slot{p.hash, k};
  ++m.count;
  return &k->entry;
}

void reset() {
  Memo& m = theMemo();
  if (m.slots) GC_FREE(m.slots);
  m.slots = nullptr;
  m.capacity = 0;
  m.count = 0;
  m.outers = OuterParts();
}

}  // namespace velmor::memo
