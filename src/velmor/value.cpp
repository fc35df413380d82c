// Values and tables: ordering, hashing, text forms and the table algorithms.
#include "velmor/value.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <vector>

#include "velmor/layer.hpp"

namespace velmor {

namespace detail {
// Names bound in the macro layer, each counted once: store raises this the first time it binds a
// name there, and the flag it sets on the symbol keeps later bindings from counting again.
uint32_t gMacroBoundNames = 0;
}
namespace {
// Raised by store when it overwrites the value of an existing entry; adding a new entry does not
// count.
uint64_t gTableRebindings = 0;
}  // namespace

uint64_t tableRebindings() { return gTableRebindings; }

// ---- Value ---------------------------------------------------------------------------------

int Value::compare(const Object* other) const {
  // The cast gives null both for a null argument and for an object that is not a Value, so both
  // end in the failure below.
  const auto* v = dynamic_cast<const Value*>(other);
  if (!v) {
    VELMOR_FAIL(RuntimeException, nullptr, isFunction() ? kMsgCompareFunction : kMsgCompareValue);
  }
  return compareValue(v);
}

namespace {
constexpr int64_t kCacheLow = IntValue::kCacheLow;
constexpr int64_t kCacheHigh = IntValue::kCacheHigh;
// The shared integers from kCacheLow up to but not including kCacheHigh, made together on first
// use. The object for n is at index n - kCacheLow.
IntValue** smallInts() {
  static IntValue** cache = [] {
    auto** c =
        static_cast<IntValue**>(tricks::allocRoot(sizeof(IntValue*) * (kCacheHigh - kCacheLow)));
    for (int64_t i = kCacheLow; i < kCacheHigh; ++i) {
      c[i - kCacheLow] = make<IntValue>(BigInt::fromInt64(i));
    }
    return c;
  }();
  return cache;
}
}  // namespace

// Three cases, cheapest first: a shared object for a small number, a pointer-free object for one
// that fits in the word, and an ordinary collected object for the rest.
IntValue* IntValue::ofSlow(int64_t n) {
  if (!small_) [[unlikely]]
    initShared();  // so that the in-line path finds them from now on
  if (n >= kCacheLow && n < kCacheHigh) return smallInts()[n - kCacheLow];
  BigInt d = BigInt::fromInt64(n);
  if (!d.isSmall()) return make<IntValue>(d);
  // A number held in the word itself leaves the object without pointers into the heap (its
  // class's table is static): the collector need neither clear nor scan it.
  return new (tricks::allocAtomic(sizeof(IntValue))) IntValue(d);
}

IntValue* IntValue::ofBig(const BigInt& d) { return make<IntValue>(d); }

void IntValue::initShared() {
  small_ = smallInts();
  // Truth values are the cached integers 1 and 0 themselves, so the cached range must include
  // both.
  trueValue_ = smallInts()[1 - kCacheLow];
  falseValue_ = smallInts()[0 - kCacheLow];
}

// Header, n bytes and a closing zero lie in one block, and the string's data pointer leads into
// its own object. The n bytes are not filled in here: the caller must write them through room().
StrValue* StrValue::withRoom(std::size_t n) {
  void* p = tricks::allocSmall(sizeof(StrValue) + n + 1);
  char* bytes = static_cast<char*>(p) + sizeof(StrValue);
  bytes[n] = 0;
  return new (p) StrValue(bytes, n);
}

StrValue* StrValue::make(std::string_view s) {
  if (s.size() <= kInlineMax) {
    StrValue* v = withRoom(s.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(v->room(), s.data(), s.size());
    return v;
  }
  char* bytes = tricks::allocAtomic(s.size() + 1);
  if (!s.empty()) std::memcpy(bytes, s.data(), s.size());
  bytes[s.size()] = 0;
  return adopt(bytes, s.size());
}

// Joining long strings copies no characters: the result links to both parts, and flatten does the
// copying later, once for the whole rope.
StrValue* StrValue::joined(const StrValue* a, const StrValue* b) {
  const std::size_t n = a->size_ + b->size_;
  if (n < kRopeFrom) return joined(a->view(), b->view());  // short parts, hence not ropes
  // An empty part adds nothing (strings are immutable; their identity is never observed).
  if (a->size_ == 0) return const_cast<StrValue*>(b);
  if (b->size_ == 0) return const_cast<StrValue*>(a);
  // Flattening sets a part's depth back to 0. With a at the limit and b already flat, a is
  // flattened and the result has depth 1, so a string built by repeated appending does not grow
  // ever deeper.
  if (std::max(a->depth_, b->depth_) >= kRopeDepthMax) {
    (a->depth_ >= b->depth_ ? a : b)->flatten();
  }
  void* p = tricks::allocSmall(sizeof(StrValue) + 2 * sizeof(StrValue*));
  // A null data pointer is what marks a rope. Its two parts are stored straight after the header,
  // in the extra room allocated above.
  auto* v = new (p) StrValue(nullptr, n);
  v->depth_ = std::max(a->depth_, b->depth_) + 1;
  v->parts()[0] = a;
  v->parts()[1] = b;
  return v;
}

// Copies both texts into one new string. Up to kInlineMax the bytes go inside the object, where
// withRoom has already put the closing zero; beyond that they get a block of their own, which
// adopt wraps once it is filled.
StrValue* StrValue::joined(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() + b.size();
  char* bytes;
  StrValue* v = nullptr;
  if (n <= kInlineMax) {
    v = withRoom(n);
    bytes = v->room();
  } else {
    bytes = tricks::allocAtomic(n + 1);
    bytes[n] = 0;
  }
  if (!a.empty()) std::memcpy(bytes, a.data(), a.size());
  if (!b.empty()) std::memcpy(bytes + a.size(), b.data(), b.size());
  return v ? v : adopt(bytes, n);
}

// Changes only how the string is held, not its text, hence const. A second call returns at once
// because data_ is then set.
void StrValue::flatten() const {
  if (data_) return;
  char* bytes = tricks::allocAtomic(size_ + 1);
  bytes[size_] = 0;
  // Left to right: the parts still to copy wait on a stack, the right one under the left one;
  // the stack holds at most one part per level of the rope. Nothing here allocates collected
  // memory, so no collection runs while the parts are only linked from this rope.
  std::vector<const StrValue*> pending;
  pending.reserve(depth_ + 1);
  pending.push_back(this);
  char* out = bytes;
  while (!pending.empty()) {
    const StrValue* s = pending.back();
    pending.pop_back();
    if (s->data_) {
      std::memcpy(out, s->data_, s->size_);
      out += s->size_;
    } else {
      // For the rope ((a b) c): c is pushed, then (a b); that one is popped and pushes b, then a.
      // The parts are then copied in the order a, b, c.
      pending.push_back(s->parts()[1]);
      pending.push_back(s->parts()[0]);
    }
  }
  assert(out == bytes + size_);
  // Set only after the loop: the loop starts from this rope and takes a non-null data_ as text
  // ready to copy, so an earlier assignment would copy the unfilled buffer onto itself.
  data_ = bytes;
  depth_ = 0;
  // The parts are no longer needed: let them go.
  parts()[0] = parts()[1] = nullptr;
}

// Takes the bytes over without copying. They must already hold the closing zero at bytes[n] and
// must not change afterwards.
StrValue* StrValue::adopt(const char* bytes, std::size_t n) {
  return new (tricks::allocSmall(sizeof(StrValue))) StrValue(bytes, n);
}

Symbol* StrValue::symbol() const {
  if (!sym_) sym_ = Symbol::intern(view());
  return sym_;
}

// Looks the name up without creating a symbol, so asking about an unknown name leaves no trace. A
// null result is not remembered: the next call searches again and finds the symbol if it has been
// interned since.
Symbol* StrValue::findSymbol() const {
  if (!sym_) sym_ = Symbol::find(view());
  return sym_;
}

BottomValue* BottomValue::instance() {
  static BottomValue* b = new (NoGC) BottomValue();
  return b;
}

// ---- Table: own entries --------------------------------------------------------------------

namespace {
// The mask works as a remainder only because cap is a power of two: hash 37 with cap 16 gives slot
// 5.
inline uint32_t slotOf(const Symbol* s, uint32_t cap) { return s->hash() & (cap - 1); }
constexpr uint32_t kIndexFrom = 8;  // tables with more entries get a hash index
}  // namespace

Table* Table::create(Table* proto, Kind k, uint32_t capacity) {
  return createAt(tricks::allocSmall(sizeFor(capacity)), proto, k, capacity);
}

// Gives the position of the name's first entry, whatever its layer, or -1. Names are interned, so
// comparing pointers is enough.
int32_t Table::findName(const Symbol* name) const {
  if (flat_) {
    for (uint32_t i = 0; i < count_; ++i) {
      if (flatNames()[i] == name) return static_cast<int32_t>(i);
    }
    return -1;
  }
  Index* idx = index();
  if (!idx) {
    const TableEntry* es = entries();
    for (uint32_t i = 0; i < count_; ++i) {
      if (es[i].name == name) return static_cast<int32_t>(i);
    }
    return -1;
  }
  const TableEntry* es = spill()->entries;
  uint32_t mask = idx->cap - 1;
  // Linear probing. It ends because at most half of the slots are filled, so a negative, empty
  // slot is always met.
  for (uint32_t s = slotOf(name, idx->cap);; s = (s + 1) & mask) {
    int32_t i = idx->slots[s];
    if (i < 0) return -1;
    if (es[i].name == name) return i;
  }
}

// Expects first to be what findName returned for this name, and not -1. Without an index it scans
// on from there; with one it follows next, which links the entries of one name in the order they
// were added.
int32_t Table::findLayer(int32_t first, const Symbol* name, const Symbol* layer) const {
  if (flat_) return layer == layers::value() ? first : -1;  // its names are distinct
  Index* idx = index();
  const TableEntry* es = entries();
  if (!idx) {
    for (uint32_t i = static_cast<uint32_t>(first); i < count_; ++i) {
      if (es[i].name == name && es[i].layer == layer) return static_cast<int32_t>(i);
    }
    return -1;
  }
  for (int32_t i = first; i >= 0; i = idx->next[i]) {
    if (es[i].layer == layer) return i;
  }
  return -1;
}

// Builds a new index from the entries, replacing any old one. The size starts at 16 and doubles
// until it is at least twice the count plus 2: 9 entries need 20, so they get 32 slots.
void Table::buildIndex() {
  uint32_t cap = 16;
  while (cap < count_ * 2 + 2) cap *= 2;
  auto* idx = static_cast<Index*>(tricks::allocCollected(sizeof(Index)));
  idx->cap = cap;
  idx->slots = reinterpret_cast<int32_t*>(tricks::allocAtomic(cap * sizeof(int32_t)));
  // Filling with 0xff bytes makes each slot -1, the mark for empty.
  std::memset(idx->slots, 0xff, cap * sizeof(int32_t));
  // The links have room for the full capacity, not just the present entries, so append can use
  // next[i] until the entries themselves must grow.
  idx->nextCap = capacity();
  idx->next = reinterpret_cast<int32_t*>(tricks::allocAtomic(idx->nextCap * sizeof(int32_t)));
  spill()->index = idx;
  const TableEntry* es = entries();
  // Relink every entry; the last entry of each name is found through a walk from its first.
  for (uint32_t i = 0; i < count_; ++i) {
    idx->next[i] = -1;
    const Symbol* n = es[i].name;
    uint32_t mask = cap - 1;
    uint32_t s = slotOf(n, cap);
    while (idx->slots[s] >= 0 && es[idx->slots[s]].name != n) s = (s + 1) & mask;
    if (idx->slots[s] < 0) {
      idx->slots[s] = static_cast<int32_t>(i);
    } else {
      int32_t j = idx->slots[s];
      while (idx->next[j] >= 0) j = idx->next[j];
      idx->next[j] = static_cast<int32_t>(i);
    }
  }
}

// Adds an entry without looking for an existing one: the caller must know that this name and layer
// are not here yet. firstOfName is the name's first position, or -1 for a new name.
void Table::append(Symbol* name, Symbol* layer, Value* value, int32_t firstOfName) {
  uint32_t cap = capacity();
  if (count_ == cap) {
    // An inline capacity of 1 grows to 4, then 8, then 16.
    uint32_t grown = cap < 4 ? 4 : cap * 2;
    auto* fresh =
        static_cast<Spill*>(tricks::allocCollected(sizeof(Spill) + grown * sizeof(TableEntry)));
    // The index and the old entries must be fetched before setSpill: after the switch, index() and
    // entries() refer to the new block.
    Index* idx = index();
    fresh->index = idx;
    fresh->capacity = grown;
    if (count_) std::memcpy(fresh->entries, entries(), count_ * sizeof(TableEntry));
    setSpill(fresh);
    spilled_ = true;
    if (idx) {
      auto* next = reinterpret_cast<int32_t*>(tricks::allocAtomic(grown * sizeof(int32_t)));
      std::memcpy(next, idx->next, count_ * sizeof(int32_t));
      idx->next = next;
      idx->nextCap = grown;
    }
  }
  uint32_t i = count_++;
  entries()[i] = {name, layer, value};
  Index* idx = index();
  if (!idx) {
    // The ninth entry brings the index. buildIndex reads the count already raised above, so the
    // new entry is included and nothing is left to link.
    if (count_ > kIndexFrom) buildIndex();
    return;
  }
  idx->next[i] = -1;
  // A further layer of a known name takes no slot: it is hung at the end of that name's chain.
  if (firstOfName >= 0) {
    int32_t j = firstOfName;
    while (idx->next[j] >= 0) j = idx->next[j];
    idx->next[j] = static_cast<int32_t>(i);
    return;
  }
  // A new name: keep the slots at most half full.
  if ((count_ * 2) > idx->cap) {
    buildIndex();
    return;
  }
  uint32_t mask = idx->cap - 1;
  uint32_t s = slotOf(name, idx->cap);
  while (idx->slots[s] >= 0) s = (s + 1) & mask;
  idx->slots[s] = static_cast<int32_t>(i);
}

// Binds in this table alone. first must be findName's result for the name here, or -1 if it is
// absent. An existing entry is overwritten in place, so its position does not change.
void Table::store(int32_t first, Symbol* name, Symbol* layer, Value* value) {
  assert(!flat_ && "only frames and scopes are bound in");
  if (layer == layers::macro() && !(name->flags & kSymMacroBound)) {
    name->flags |= kSymMacroBound;
    ++detail::gMacroBoundNames;
  }
  if (first >= 0) {
    int32_t i = findLayer(first, name, layer);
    if (i >= 0) {
      entries()[i].value = value;
      ++gTableRebindings;
      return;
    }
  }
  append(name, layer, value, first);
}

// ---- Table: the name-shadowing operations -----------------------------------------------------

void Table::setSlow(Symbol* name, Symbol* layer, Value* value) {
  // Walks outwards to the nearest table that has the name in any layer and binds there. If that
  // table lacks the wanted layer, the layer is added beside the others, so a name's layers stay
  // together in one table.
  for (Table* t = this;; t = t->prototype) {
    int32_t i = t->findName(name);
    if (i >= 0) {
      t->store(i, name, layer, value);
      return;
    }
    // A LocalSet table ends the search even if tables further out have the name. The binding below
    // is then made in the table the call started from, not in the one where the walk stopped.
    if (t->kind == Kind::LocalSet || !t->prototype) break;
  }
  store(-1, name, layer, value);
}

Table::Lookup Table::lookupIndexedAt(Symbol* name, Symbol* layer, Value*& out,
                                     LookupSite& cache) const {
  int32_t i = findName(name);
  // Only a missing name sends the search on to the prototype. A name found here without the wanted
  // layer ends it with NotInLayer, even if a table further out has that layer: the nearer table
  // hides the name as a whole.
  if (i < 0) return prototype ? prototype->lookupAt(name, layer, out, cache) : Lookup::NotFound;
  int32_t j = findLayer(i, name, layer);
  if (j < 0) return Lookup::NotInLayer;
  out = ownEntry(static_cast<uint32_t>(j)).value;
  // Remembers where the entry is, not its value. Entries are added at the end and overwritten in
  // place, so later bindings leave the position valid.
  cache.table = this;
  cache.index = static_cast<uint32_t>(j);
  return Lookup::Found;
}

bool Table::has(Symbol* name, Symbol* layer) const {
  Value* v;
  return lookup(name, layer, v) == Lookup::Found;
}

Value* Table::get(Symbol* name, Symbol* layer, const LexPosition_t* pos) const {
  Value* v = nullptr;
  switch (lookup(name, layer, v)) {
    case Lookup::Found:
      return v;
    case Lookup::NotInLayer:
      VELMOR_FAIL(RuntimeException, pos, format(kFmtNotSetInLayer, {name->view(), layer->view()}));
    case Lookup::NotFound:
      VELMOR_FAIL(RuntimeException, pos,
                  format(kFmtNotFoundInLayer, {name->view(), layer->view()}));
  }
  return v;
}

// Looks through the whole chain: a table without entries of its own is not empty if a prototype
// has some.
bool Table::isEmpty() const {
  for (const Table* t = this; t; t = t->prototype) {
    if (t->count_) return false;
  }
  return true;
}

namespace {
Symbol* carSym() {
  static Symbol* s = sym("car");
  return s;
}
Symbol* cdrSym() {
  static Symbol* s = sym("cdr");
  return s;
}
}  // namespace

// Follows cdr until a table lacks car or cdr, and that last table must be empty. The empty table
// is therefore a list, and a table with only a car is not. Other fields of a cell are not looked
// at.
bool Table::isList() const {
  const Table* c = this;
  Value *car, *cdr;
  while (c->lookup(carSym(), layers::value(), car) == Lookup::Found &&
         c->lookup(cdrSym(), layers::value(), cdr) == Lookup::Found) {
    if (!cdr || !cdr->isTable()) return false;
    c = static_cast<const Table*>(cdr);
  }
  return c->isEmpty();
}

// The same walk as isList, collecting each car; it fails on the tables for which isList is false.
GcVector<Value*> Table::toList() const {
  GcVector<Value*> out;
  const Table* c = this;
  Value *car, *cdr;
  while (c->lookup(carSym(), layers::value(), car) == Lookup::Found &&
         c->lookup(cdrSym(), layers::value(), cdr) == Lookup::Found) {
    out.push_back(car);
    if (!cdr || !cdr->isTable()) VELMOR_FAIL(RuntimeException, nullptr, kMsgNotConsList);
    c = static_cast<const Table*>(cdr);
  }
  if (!c->isEmpty()) VELMOR_FAIL(RuntimeException, nullptr, kMsgNotConsList);
  return out;
}

namespace {
// The name lists of flat tables, each made once and kept for good (uncollectable, so the names
// stay alive): an open-addressing set of lists ended by nullptr. A table literal asks once and
// remembers its list.
struct NameLists {
  std::mutex lock;
  std::vector<Symbol**> slots;  // a power of two of them, at most half full
  std::size_t count = 0;
  unsigned numbered = 0;  // the lists in Table's numbered shapes
};
NameLists& nameLists() {
  static NameLists* lists = new NameLists;  // never destroyed: records made at exit use it
  return *lists;
}
// Hashes the symbols' addresses, so the order counts: {a, b} and {b, a} are different lists. The
// low four bits are dropped because aligned addresses differ little there.
std::size_t hashNames(Symbol* const* names, uint32_t n) {
  std::size_t h = n;
  for (uint32_t i = 0; i < n; ++i) h = h * 1000003u ^ (reinterpret_cast<uintptr_t>(names[i]) >> 4);
  return h;
}
// A shorter list differs at its closing null, so the comparison stops before running past it. A
// longer one is caught by the last test: the list {a, b} against the name {a} has b where the null
// should be.
bool sameNames(Symbol* const* list, Symbol* const* names, uint32_t n) {
  return std::equal(names, names + n, list) && !list[n];
}
// The list's number is kept in the word before its first name.
Symbol* const* internSlow(Symbol* const* names, uint32_t n, Symbol* const** shapes,
                          unsigned shapeCount) {
  NameLists& set = nameLists();
  std::lock_guard<std::mutex> hold(set.lock);
  // Done before the search, which needs at least one empty slot to end. The first call makes 64
  // slots; with 32 lists stored, the next call doubles them to 128.
  if ((set.count + 1) * 2 > set.slots.size()) {
    std::vector<Symbol**> grown(set.slots.empty() ? 64 : set.slots.size() * 2, nullptr);
    for (Symbol** l : set.slots) {
      if (!l) continue;
      uint32_t k = 0;
      while (l[k]) ++k;
      std::size_t i = hashNames(l, k) & (grown.size() - 1);
      while (grown[i]) i = (i + 1) & (grown.size() - 1);
      grown[i] = l;
    }
    set.slots.swap(grown);
  }
  const std::size_t mask = set.slots.size() - 1;
  std::size_t i = hashNames(names, n) & mask;
  for (; set.slots[i]; i = (i + 1) & mask) {
    // Equal names give the same list, so a list's address can stand for its names.
    if (sameNames(set.slots[i], names, n)) return set.slots[i];
  }
  // Two words more than the names: for n = 2 the block holds the number, two names and the closing
  // null. The returned pointer skips the number, which is then read as list[-1].
  auto** block = static_cast<Symbol**>(tricks::allocRoot((n + 2) * sizeof(Symbol*)));
  Symbol** list = block + 1;
  std::copy(names, names + n, list);
  list[n] = nullptr;
  // Numbers run from 1 to shapeCount - 1, because 0 means that a list has no number. A shapeCount
  // of 4 would number the first three lists.
  if (set.numbered + 1 < shapeCount) {
    unsigned number = ++set.numbered;
    block[0] = reinterpret_cast<Symbol*>(static_cast<uintptr_t>(number));
    shapes[number] = list;
  }
  set.slots[i] = list;
  ++set.count;
  return list;
}
}  // namespace

Symbol* const* Table::internNames(Symbol* const* names, uint32_t n) {
  return internSlow(names, n, shapes_, kShapeCount);
}

// Distinct names, up to kMaxInline of them, become one flat table that stands for a chain of
// one-entry tables. Otherwise the chain is really built. Lookups and text forms treat the two
// alike, the last field being the nearest.
Table* Table::record(Table* base, Symbol* const* names, Value* const* values, uint32_t n,
                     Symbol* const** site) {
  constexpr std::size_t kCell = sizeof(Table) + sizeof(TableEntry);
  static_assert(kCell % alignof(Table) == 0);
  // The empty table at the root of literals is one for all: nothing can reach it to bind in it
  // (the tables above it are LocalSet and no operation hands out a prototype), and tables
  // are told apart only by their contents. A cons cell then fits a smaller size class.
  alignas(Table) static char emptyRoot[sizeFor(0)];
  static Table* const sharedEmpty = new (emptyRoot) Table(nullptr, Kind::ForwardSet, 0);
  if (!base) base = sharedEmpty;
  Symbol* valueLayer = layers::value();
  bool distinct = n <= kMaxInline;
  // Compares each pair of names; the limit on n keeps this short.
  for (uint32_t i = 1; i < n && distinct; ++i) {
    for (uint32_t j = 0; j < i; ++j) distinct &= names[i] != names[j];
  }
  if (distinct) {
    // A remembered list is used without comparing it with names, so a site must be passed with the
    // same names each time.
    Symbol* const* shared = site && *site ? *site : internNames(names, n);
    if (site) *site = shared;
    const auto number = static_cast<unsigned>(reinterpret_cast<uintptr_t>(shared[-1]));
    auto* t = new (tricks::allocSmall(flatSizeFor(n, number))) Table(base, Kind::LocalSet, 0);
    t->shape_ = number & (kShapeCount - 1);
    // Without a number the table cannot find its names through its shape, so it carries the list's
    // address at the start of its inline room.
    if (!number) std::memcpy(static_cast<void*>(t->inline_), &shared, sizeof shared);
    Value** vs = t->flatValues();
    for (uint32_t i = 0; i < n; ++i) vs[i] = values[i];
    t->count_ = n;
    t->flat_ = true;
    return t;
  }
  auto* p = static_cast<char*>(tricks::allocSmall(n * kCell));
  // Each table has the one before it as prototype, and the last is returned. For the fields x:1,
  // y:2, x:3 a lookup of x meets 3 first.
  for (uint32_t i = 0; i < n; ++i, p += kCell) {
    auto* t = new (p) Table(base, Kind::LocalSet, 1);
    t->inline_[0] = {names[i], valueLayer, values[i]};
    t->count_ = 1;
    base = t;
  }
  return base;
}

// Built from the last item back, so that each cell can point to the finished rest. For 1, 2 the
// cell of 2 is made first, with an empty table as its cdr. No items give the empty table.
Table* Table::consList(const GcVector<Value*>& items) {
  Table* list = empty();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    Table* cell = empty();
    cell->set(carSym(), layers::value(), *it);
    cell->set(cdrSym(), layers::value(), list);
    list = cell;
  }
  return list;
}

// ---- Table: entries, ordering, hash ------------------------------------------------------------

int compareEntries(const TableEntry& a, const TableEntry& b) {
  if (int c = tricks::compareSymbols(a.name, b.name)) return c;
  if (int c = tricks::compareSymbols(a.layer, b.layer)) return c;
  // The same object needs no descent into its contents. A null value sorts before any other.
  if (a.value == b.value) return 0;
  if (!a.value) return -1;
  if (!b.value) return 1;
  int c = a.value->compareValue(b.value);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {
bool byNameAndLayer(const TableEntry& a, const TableEntry& b) {
  if (int c = tricks::compareSymbols(a.name, b.name)) return c < 0;
  return tricks::compareSymbols(a.layer, b.layer) < 0;
}
}  // namespace

// Only this table's entries, sorted by name and then layer, so the order in which they were added
// does not show.
GcVector<TableEntry> Table::ownFields() const {
  GcVector<TableEntry> out;
  out.reserve(count_);
  for (uint32_t i = 0; i < count_; ++i) out.push_back(ownEntry(i));
  std::sort(out.begin(), out.end(), byNameAndLayer);
  return out;
}

// The fields a lookup can reach: a name in a nearer table hides all its layers further out. A
// fresh stamp on the symbols marks the names already seen, which saves keeping a set.
GcVector<TableEntry> Table::visibleFields() const {
  GcVector<TableEntry> out;
  Symbol* valueLayer = layers::value();
  uint64_t stamp = Symbol::nextStamp();
  for (const Table* t = this; t; t = t->prototype) {
    if (t->flat_) {  // the chain it stands for, outermost first
      for (uint32_t i = t->count_; i-- > 0;) {
        Symbol* name = t->flatNames()[i];
        if (name->stamp != stamp) out.push_back({name, valueLayer, t->flatValues()[i]});
        name->stamp = stamp;
      }
      continue;
    }
    const TableEntry* es = t->entries();
    std::size_t before = out.size();
    for (uint32_t i = 0; i < t->count_; ++i) {
      if (es[i].name->stamp != stamp) out.push_back(es[i]);
    }
    // Stamped only after the whole table has been read. If x has two layers here, stamping it at
    // the first would drop the second.
    for (std::size_t i = before; i < out.size(); ++i) out[i].name->stamp = stamp;
  }
  return out;
}

int Table::compareSameKind(const Value* other) const {
  const Table* a = this;
  const Table* b = static_cast<const Table*>(other);
  // Lists recurse through their last entry ("cdr" sorts after "car"): follow that entry in a
  // loop, so comparing long lists takes no stack.
  for (;;) {
    if (a == b) return 0;
    checkStack(nullptr);
    GcVector<TableEntry> ea = a->visibleFields();
    GcVector<TableEntry> eb = b->visibleFields();
    // The table with fewer visible fields comes first, whatever the fields are.
    if (ea.size() != eb.size()) return ea.size() < eb.size() ? -1 : 1;
    if (ea.empty()) return 0;
    std::sort(ea.begin(), ea.end(), byNameAndLayer);
    std::sort(eb.begin(), eb.end(), byNameAndLayer);
    std::size_t last = ea.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
      // Table values in these fields are compared by recursion, which is why the stack is checked
      // above; only the last field is followed in the loop.
      if (int c = compareEntries(ea[i], eb[i])) return c;
    }
    const TableEntry& x = ea[last];
    const TableEntry& y = eb[last];
    if (int c = tricks::compareSymbols(x.name, y.name)) return c;
    if (int c = tricks::compareSymbols(x.layer, y.layer)) return c;
    if (x.value && y.value && x.value->isTable() && y.value->isTable()) {
      a = static_cast<const Table*>(x.value);
      b = static_cast<const Table*>(y.value);
      continue;
    }
    return compareEntries(x, y);
  }
}

// A plain sum, so neither the order of the fields nor the choice of the table followed in the loop
// matters. Built from visible fields, as compareSameKind is, so hidden entries do not count.
uint32_t Table::hash() const {
  uint32_t h = 0;
  const Table* t = this;
  while (t) {
    checkStack(nullptr);
    const Table* follow = nullptr;
    for (const TableEntry& e : t->visibleFields()) {
      h += e.name->hash() + e.layer->hash();
      if (!e.value) continue;
      if (e.value->isTable()) {
        // One table value is followed in the loop (a list's tail); the others recurse.
        if (follow) h += follow->hash();
        follow = static_cast<const Table*>(e.value);
      } else {
        h += e.value->hash();
      }
    }
    t = follow;
  }
  return h;
}

// ---- Table: text form
// ----------------------------------------------------------------------------

namespace {
void writeValue(std::string& out, const Value* v) {
  if (v) {
    v->writeText(out);
  } else {
    out.append("null");
  }
}
}  // namespace

// Groups the layers of a name at its first entry: entries x, y and x in another layer are written
// as both x's, then y. For tables that are not flat; writeText handles the others itself.
void Table::writeEntries(std::string& out) const {
  const TableEntry* es = entries();
  bool first = true;
  for (uint32_t i = 0; i < count_; ++i) {
    const Symbol* name = es[i].name;
    if (findName(name) != static_cast<int32_t>(i)) continue;  // printed with its first layer
    for (uint32_t j = i; j < count_; ++j) {
      const TableEntry& e = es[j];
      if (e.name != name) continue;
      if (!first) out.append(", ");
      first = false;
      writeEntry(out, e);
    }
  }
}

// The value layer is left unmarked, the empty layer is spelled out, and any other layer's name
// follows the field name directly.
void Table::writeEntry(std::string& out, const TableEntry& e) {
  out.append(e.name->view());
  if (e.layer == layers::empty()) {
    out.append("(emptylayer)");
  } else if (e.layer != layers::value()) {
    out.append(e.layer->view());
  }
  out += ':';
  writeValue(out, e.value);
}

// Lists are written in brackets, so an empty table gives []. Any other table is written as its
// whole chain, nearest table first, including entries that nearer ones hide.
void Table::writeText(std::string& out) const {
  checkStack(nullptr);
  if (isList()) {
    out += '[';
    bool first = true;
    for (Value* v : toList()) {
      if (!first) out.append(", ");
      first = false;
      writeValue(out, v);
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  for (const Table* p = this; p; p = p->prototype) {
    if (p->flat_) {  // one table of the chain per entry, outermost first
      for (uint32_t i = p->count_; i-- > 0;) {
        // The separators fall as they would in the chain a flat table stands for. A literal with
        // x:1 and y:2 and no base is written {y:2 / x:1 / }, the last part being the empty root.
        if (!first) out.append(" / ");
        first = false;
        writeEntry(out, p->ownEntry(i));
      }
      continue;
    }
    if (!first) out.append(" / ");
    first = false;
    p->writeEntries(out);
  }
  out += '}';
}

}  // namespace velmor
