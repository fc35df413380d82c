// The memo table and its keys.
#include "velmor/memo.hpp"

#include <gc/gc_allocator.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace velmor::memo {

namespace {
struct Snapshot {
  const TableEntry* entries;  // sorted by the addresses of name and layer
  uint32_t count;
  uint32_t hash;
};

struct Key {
  const Fun* fn;
  Symbol* layer;
  Snapshot own;
  const Snapshot* outer;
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

struct KeyHash {
  std::size_t operator()(const Key& k) const { return k.hash; }
};
struct KeyEq {
  bool operator()(const Key& a, const Key& b) const {
    return a.fn == b.fn && a.layer == b.layer && a.hash == b.hash && sameEntries(a.own, b.own) &&
           sameEntries(*a.outer, *b.outer);
  }
};
struct SnapshotHash {
  std::size_t operator()(const Snapshot* s) const { return s->hash; }
};
struct SnapshotEq {
  bool operator()(const Snapshot* a, const Snapshot* b) const { return sameEntries(*a, *b); }
};

using MemoTable = std::unordered_map<Key, Entry, KeyHash, KeyEq,
                                     traceable_allocator<std::pair<const Key, Entry>>>;
using OuterParts = std::unordered_set<const Snapshot*, SnapshotHash, SnapshotEq,
                                      traceable_allocator<const Snapshot*>>;

struct Memo {
  MemoTable table;
  OuterParts outers;
};

Memo& theMemo() {
  thread_local Memo m;
  return m;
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
}  // namespace

Probe probe(const Fun* fn, Symbol* layer, TableEntry* own, uint32_t n, Table* definition) {
  Memo& m = theMemo();
  std::sort(own, own + n, byNameAndLayerAddress);
  const uint32_t ownHash = hashEntries(own, n);
  const Snapshot* outer = cachedOuterPart(m, fn, own, n, definition);
  const uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn)) + layer->hash() +
                     ownHash * 31 + outer->hash;
  Key k{fn, layer, {own, n, ownHash}, outer, h};
  auto it = m.table.find(k);
  return {fn, layer, own, n, ownHash, outer, h, it == m.table.end() ? nullptr : &it->second};
}

// Entries of an unordered map never move, so the entry made here is the one the finished
// computation stores into.
Entry* insert(const Probe& p, Value* bottom) {
  Key k{p.fn,
        p.layer,
        {keep(p.own, p.ownCount), p.ownCount, p.ownHash},
        static_cast<const Snapshot*>(p.outer),
        p.hash};
  auto [slot, inserted] = theMemo().table.emplace(k, Entry{bottom, 0});
  (void)inserted;
  return &slot->second;
}

void reset() {
  Memo& m = theMemo();
  m.table = MemoTable();
  m.outers = OuterParts();
}

}  // namespace velmor::memo
