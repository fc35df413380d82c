// Run-time values: integers, strings, bottom, functions and tables.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>

#include "velmor/ast.hpp"
#include "velmor/callstack.hpp"
#include "velmor/layer.hpp"

namespace velmor {

inline constexpr std::string_view kMsgCompareValue = "comparison with value and somithing other";
inline constexpr std::string_view kMsgCompareFunction = "comparison with value and something other";
inline constexpr std::string_view kMsgNotConsList = "this table is not a cons-list";
inline constexpr std::string_view kFmtNotSetInLayer = "'%s' is not set in %s layer";
inline constexpr std::string_view kFmtNotFoundInLayer = "'%s' not found in %s layer";
// Ordered as the kinds' qualified class names: functions < bottom < integers < strings < tables.
enum class ValueKind : uint8_t { Native, UserFun, Bottom, Int, Str, Table };

class Table;

// A remembered place of a name: an indexed table and the index of an entry in it (see
// Table::lookupAt).
struct LookupSite {
  const void* table = nullptr;
  uint32_t index = 0;
};

class Value : public Object {
 public:
  explicit Value(ValueKind k) : vkind(k) {}
  const ValueKind vkind;

  bool isFunction() const { return vkind <= ValueKind::UserFun; }
  bool isInt() const { return vkind == ValueKind::Int; }
  bool isStr() const { return vkind == ValueKind::Str; }
  bool isTable() const { return vkind == ValueKind::Table; }
  bool isBottom() const { return vkind == ValueKind::Bottom; }

  // Against anything: the comparison error unless other is a value.
  int compare(const Object* other) const final;
  // Against a value (not empty).
  inline int compareValue(const Value* other) const;
  // Equal when the ordering between them is zero.
  inline bool equalsValue(const Value* other) const;

 protected:
  virtual int compareSameKind(const Value* other) const = 0;
};

class IntValue final : public Value {
 public:
  explicit IntValue(const BigInt& d) : Value(ValueKind::Int), data(d) {}
  explicit IntValue(int32_t n) : Value(ValueKind::Int), data(n) {}
  explicit IntValue(bool b) : Value(ValueKind::Int), data(b ? 1 : 0) {}
  // Shares the objects of small integers; identity of integers is never observable.
  static constexpr int64_t kCacheLow = -256;
  static constexpr int64_t kCacheHigh = 1024;
  [[gnu::always_inline]] static IntValue* of(const BigInt& d) {
    if (d.isSmall()) [[likely]]
      return of(d.smallValue());
    return ofBig(d);
  }
  [[gnu::always_inline]] static IntValue* of(int64_t n) {
    if (n >= kCacheLow && n < kCacheHigh && small_) [[likely]]
      return small_[n - kCacheLow];
    return ofSlow(n);
  }
  [[gnu::always_inline]] static IntValue* ofBool(bool b) {
    if (!trueValue_) [[unlikely]]
      initShared();
    return b ? trueValue_ : falseValue_;
  }
  // Makes the shared small integers; runs once, when the first evaluator is made (or earlier,
  // for the first integer made before that).
  static void initShared();

  std::string_view qualifiedName() const override { return "velmor.value.IntValue"; }
  void writeText(std::string& out) const override { data.writeText(out); }
  uint32_t hash() const override { return data.hash(); }

  const BigInt data;

 protected:
  int compareSameKind(const Value* o) const override {
    return data.compare(static_cast<const IntValue*>(o)->data);
  }
  friend class Value;

 private:
  static inline IntValue* trueValue_ = nullptr;
  static inline IntValue* falseValue_ = nullptr;
  static inline IntValue** small_ = nullptr;  // the shared objects of kCacheLow..kCacheHigh-1
  static IntValue* ofBig(const BigInt& d);
  static IntValue* ofSlow(int64_t n);
};
// With the collector's extra byte at the end, 24 bytes take its 32-byte size class.
static_assert(sizeof(IntValue) <= 24, "an integer object outgrew the 32-byte size class");

// Integers, the most compared values, are compared in line.
inline int Value::compareValue(const Value* other) const {
  if (vkind != other->vkind) return vkind < other->vkind ? -1 : 1;
  if (vkind == ValueKind::Int) return static_cast<const IntValue*>(this)->compareSameKind(other);
  return compareSameKind(other);
}

// A string's characters are either in one buffer or, for a long result of "~", a rope: the
// two strings joined, kept until the characters are first needed (view), then copied once into
// one buffer, after which the parts are let go. Building a long text piece by piece so copies
// each character about once instead of once per step; what reads a string sees the same
// characters either way.
class StrValue final : public Value {
 public:
  static StrValue* make(std::string_view s);
  // The characters of a followed by those of b: a rope when the result is long (see
  // kRopeFrom), else one buffer with both copied in.
  static StrValue* joined(const StrValue* a, const StrValue* b);
  // The characters of a followed by those of b, copied once.
  static StrValue* joined(std::string_view a, std::string_view b);
  // Takes over a buffer of collected, pointer-free bytes.
  static StrValue* adopt(const char* bytes, std::size_t n);
  // A string of n characters kept in the object itself (one allocation instead of two, for
  // short strings), to be written through room() before anything reads it.
  static StrValue* withRoom(std::size_t n);
  char* room() const { return const_cast<char*>(data_); }
  static constexpr std::size_t kInlineMax = 200;
  // Results of "~" at least this long are ropes; shorter ones are copied at once.
  static constexpr std::size_t kRopeFrom = 4096;
  // Ropes nest at most this deep: a join that would nest deeper first flattens its deeper
  // part, so that the parts waiting in ropes cost a bounded share of the characters.
  static constexpr uint32_t kRopeDepthMax = 4096;

  std::size_t size() const { return size_; }
  std::string_view view() const {
    if (!data_) [[unlikely]]
      flatten();
    return {data_, size_};
  }
  // The interned name with these characters (made on first use and kept).
  Symbol* symbol() const;
  // The existing symbol, or nullptr when no name with these characters exists anywhere.
  Symbol* findSymbol() const;

  std::string_view qualifiedName() const override { return "velmor.value.StrValue"; }
  void writeText(std::string& out) const override { out.append(view()); }
  uint32_t hash() const override { return tricks::hashBytes(view()); }

 protected:
  int compareSameKind(const Value* o) const override {
    return tricks::compareBytes(view(), static_cast<const StrValue*>(o)->view());
  }

 private:
  StrValue(const char* d, std::size_t n) : Value(ValueKind::Str), data_(d), size_(n) {}
  // The two parts of a rope, kept in the same object after the string itself.
  const StrValue** parts() const {
    return reinterpret_cast<const StrValue**>(const_cast<StrValue*>(this) + 1);
  }
  // Copies a rope's characters into one buffer, in one pass without recursion.
  [[gnu::noinline]] void flatten() const;

  mutable uint32_t depth_ = 0;  // 0: the characters are at data_; else a rope this deep
  mutable const char* data_;    // nullptr for a rope not yet flattened
  std::size_t size_;
  mutable Symbol* sym_ = nullptr;
};
static_assert(sizeof(StrValue) <= 40, "a string object grew");

// Strings of different lengths never order equal: their characters need not be read (nor a
// rope's be copied together).
inline bool Value::equalsValue(const Value* other) const {
  if (this == other) return true;
  if (vkind == ValueKind::Str && other->vkind == ValueKind::Str &&
      static_cast<const StrValue*>(this)->size() != static_cast<const StrValue*>(other)->size())
    return false;
  return compareValue(other) == 0;
}

class BottomValue final : public Value {
 public:
  BottomValue() : Value(ValueKind::Bottom) {}
  static BottomValue* instance();
  std::string_view qualifiedName() const override { return "velmor.value.BottomValue"; }
  void writeText(std::string& out) const override { out.append("_|_"); }
  uint32_t hash() const override { return 0; }

 protected:
  int compareSameKind(const Value*) const override { return 0; }
};

class FunValue : public Value {
 public:
  FunValue(ValueKind k, std::size_t arity, bool plain)
      : Value(k), arity_(static_cast<uint32_t>(arity)), plain_(plain) {}
  virtual const ParamList& params() const = 0;
  // The length of params(), and whether no parameter names a layer and no name repeats (each
  // argument is then bound once, under its parameter's name, in the layer of the call).
  std::size_t arity() const { return arity_; }
  bool plainParams() const { return plain_; }
  virtual Table* definitionContext() const = 0;
  // Runs the function in layer with the frame the caller prepared; pos is the call site.
  virtual Value* invoke(Symbol* layer, Table* frame, const LexPosition_t* pos) const = 0;

 private:
  // In the padding after the value's kind: a function object is no larger for them.
  const uint32_t arity_;
  const bool plain_;
};

struct TableEntry {
  Symbol* name;
  Symbol* layer;
  Value* value;  // may be empty: the macro layers' "(noop)" marks
};

// Entry order: name, then layer (bytewise, signed), then value (equal values tie, an empty
// reference first).
int compareEntries(const TableEntry& a, const TableEntry& b);

class Table final : public Value {
 public:
  enum class Kind : uint8_t { ForwardSet = 0, LocalSet = 1 };

  // A table with room for capacity entries inside the object itself (at most kMaxInline).
  static Table* create(Table* proto, Kind k, uint32_t capacity);
  // The same in memory of sizeFor(capacity) bytes that the caller took from the collector.
  static Table* createAt(void* mem, Table* proto, Kind k, uint32_t capacity);
  static constexpr std::size_t sizeFor(uint32_t capacity);
  static Table* empty() { return create(nullptr, Kind::ForwardSet, 0); }
  static constexpr uint32_t kMaxInline = 8;
  // What extending base (nullptr: a new empty table) by one field at a time makes: a chain of
  // tables of one entry each, the last field outermost. Made as one table standing for the
  // chain when the names differ (see flat_), else in one allocation that is only ever reached
  // through its outermost table.
  // site: where a table literal remembers the shared list of its names, which are the same
  // at every run.
  static Table* record(Table* base, Symbol* const* names, Value* const* values, uint32_t n,
                       Symbol* const** site = nullptr);

  const Kind kind;

 private:
  uint8_t inlineCap_;
  bool spilled_ : 1 = false;  // the entries live in a Spill array
  // The table stands for a chain of one-entry tables, one per entry, each the prototype of
  // the next, the last entry outermost (what record makes, in one object): its names are
  // distinct, so lookups see what the chain would show; printing shows the chain. Its entries
  // are all in the value layer and kept without it, the names apart from the values (see
  // flatNames), and it is never bound in.
  bool flat_ : 1 = false;
  // Of a flat table: the number of its names in shapes_ (0: their address is in its room).
  uint8_t shape_ : 6 = 0;
  uint32_t count_ = 0;

 public:
  Table* const prototype;

  void set(Symbol* name, Symbol* layer, Value* value) {
    // The common case in line: a new name bound in a scope or frame that still has room.
    if (kind == Kind::LocalSet && !spilled_ && count_ < inlineCap_ && layer != layers::macro()) {
      uint32_t i = 0;
      while (i < count_ && inline_[i].name != name) ++i;
      if (i == count_) {
        inline_[count_++] = {name, layer, value};
        return;
      }
    }
    setSlow(name, layer, value);
  }
  bool has(Symbol* name, Symbol* layer) const;
  Value* get(Symbol* name, Symbol* layer, const LexPosition_t* pos) const;

  // The non-raising form of get, for hot paths.
  enum class Lookup : uint8_t { Found, NotInLayer, NotFound };
  Lookup lookup(Symbol* name, Symbol* layer, Value*& out) const {
    LookupSite unused;
    return lookupAt(name, layer, out, unused);
  }

  // A lookup that remembers, per call site, where it last found the name in an indexed table:
  // entries never move and are never removed, so that slot goes on answering for the name.
  // What a lookup from this table finds at the place site remembers, when site remembers a
  // place in this very table (the first indexed table of the chain), else nullptr.
  [[gnu::always_inline]] Value* atSite(const LookupSite& site) const {
    return this == site.table ? spill()->entries[site.index].value : nullptr;
  }
  Lookup lookupAt(Symbol* name, Symbol* layer, Value*& out, LookupSite& cache) const {
    for (const Table* t = this; t; t = t->prototype) {
      if (t->indexed()) {
        if (t == cache.table) {
          out = t->spill()->entries[cache.index].value;
          return Lookup::Found;
        }
        return t->lookupIndexedAt(name, layer, out, cache);
      }
      if (t->flat_) {
        Symbol* const* names = t->flatNames();
        uint32_t i = 0;
        while (i < t->count_ && names[i] != name) ++i;
        if (i == t->count_) continue;
        if (layer != layers::value()) return Lookup::NotInLayer;
        out = t->flatValues()[i];
        return Lookup::Found;
      }
      bool seen = false;
      const TableEntry* es = t->entries();
      for (uint32_t i = 0; i < t->count_; ++i) {
        const TableEntry& e = es[i];
        if (e.name != name) continue;
        if (e.layer == layer) {
          out = e.value;
          return Lookup::Found;
        }
        seen = true;
      }
      if (seen) return Lookup::NotInLayer;
    }
    return Lookup::NotFound;
  }
  // Binds a name that this table does not hold yet, in this table (a new frame's parameters).
  void bindNew(Symbol* name, Symbol* layer, Value* value, Symbol* valueLayer) {
    if (layer == valueLayer && !spilled_ && count_ < inlineCap_) {
      inline_[count_++] = {name, layer, value};
      return;
    }
    store(-1, name, layer, value);
  }

  void setSlow(Symbol* name, Symbol* layer, Value* value);

  bool isEmpty() const;
  bool isList() const;
  GcVector<Value*> toList() const;  // raises kMsgNotConsList
  // Of a frame or scope: its own entries (a table made by record may stand for several).
  GcVector<TableEntry> ownFields() const;
  GcVector<TableEntry> visibleFields() const;

  uint32_t ownCount() const { return count_; }
  // Whether n more entries fit without moving the entries out of the table.
  bool hasRoomFor(uint32_t n) const { return !spilled_ && !flat_ && count_ + n <= inlineCap_; }
  TableEntry ownEntry(uint32_t i) const {
    if (flat_) return {flatNames()[i], layers::value(), flatValues()[i]};
    return entries()[i];
  }

  std::string_view qualifiedName() const override { return "velmor.value.Table"; }
  void writeText(std::string& out) const override;
  uint32_t hash() const override;

  // Pushes a list of values in order as a cons list of fresh cells.
  static Table* consList(const GcVector<Value*>& items);

 protected:
  int compareSameKind(const Value* o) const override;

 private:
  Table(Table* proto, Kind k, uint32_t inlineCapacity)
      : Value(ValueKind::Table),
        kind(k),
        inlineCap_(static_cast<uint8_t>(inlineCapacity)),
        prototype(proto) {}

  struct Index {
    int32_t* slots;  // name -> index of its first entry, -1 when free
    int32_t* next;   // per entry: the next entry of the same name, -1 at the end
    uint32_t cap;    // slots, a power of two
    uint32_t nextCap;
  };
  // The separate array of a table that outgrew its own room. Its address is kept in the first
  // word of the table's own room, which is no longer used for entries (so a table has room for
  // at least a pointer): a table keeps no pointer to its entries.
  struct Spill {
    Index* index;
    uint32_t capacity;
    uint32_t reserved;
    TableEntry entries[];
  };
  Spill* spill() const {
    Spill* sp;
    std::memcpy(&sp, static_cast<const void*>(inline_), sizeof sp);
    return sp;
  }
  void setSpill(Spill* sp) { std::memcpy(static_cast<void*>(inline_), &sp, sizeof sp); }
  // The entries of a table that is not flat.
  TableEntry* entries() {
    assert(!flat_);
    return spilled_ ? spill()->entries : inline_;
  }
  const TableEntry* entries() const {
    assert(!flat_);
    return spilled_ ? spill()->entries : inline_;
  }
  // A flat table's names, in order, are shared by every record made with the same names in the
  // same order (internNames). The first kShapeCount lists made are numbered, and a table
  // with one of them holds only its values: a cons cell takes 40 bytes (the collector's
  // 48-byte class, where a byte more would take 64) and a record of four fields 56. With a
  // list made later the room holds the list's address first, then the values.
  static constexpr unsigned kShapeCount = 64;
  static inline Symbol* const* shapes_[kShapeCount] = {};
  Symbol* const* flatNames() const {
    if (shape_) return shapes_[shape_];
    Symbol* const* names;
    std::memcpy(&names, static_cast<const void*>(inline_), sizeof names);
    return names;
  }
  Value** flatValues() {
    return reinterpret_cast<Value**>(static_cast<void*>(inline_)) + (shape_ ? 0 : 1);
  }
  Value* const* flatValues() const {
    return reinterpret_cast<Value* const*>(static_cast<const void*>(inline_)) + (shape_ ? 0 : 1);
  }
  static constexpr std::size_t flatSizeFor(uint32_t n, bool numbered) {
    return sizeof(Table) + (numbered ? 0 : sizeof(void*)) + n * sizeof(Value*);
  }
  // The shared list of the n names; the word before it holds its number in shapes_ (0: none).
  static Symbol* const* internNames(Symbol* const* names, uint32_t n);
  bool indexed() const { return spilled_ && spill()->index; }
  Index* index() const { return spilled_ ? spill()->index : nullptr; }
  uint32_t capacity() const { return spilled_ ? spill()->capacity : inlineCap_; }

  int32_t findName(const Symbol* name) const;
  Lookup lookupIndexedAt(Symbol* name, Symbol* layer, Value*& out, LookupSite& cache) const;
  int32_t findLayer(int32_t first, const Symbol* name, const Symbol* layer) const;
  void store(int32_t first, Symbol* name, Symbol* layer, Value* value);
  void append(Symbol* name, Symbol* layer, Value* value, int32_t firstOfName);
  void buildIndex();
  void writeEntries(std::string& out) const;
  static void writeEntry(std::string& out, const TableEntry& e);

  TableEntry inline_[];  // inlineCap_ entries (or the Spill's address), sized when made
};

constexpr std::size_t Table::sizeFor(uint32_t capacity) {
  if (capacity == 0) return sizeof(Table) + sizeof(void*);  // room for the Spill's address
  return sizeof(Table) + (capacity > kMaxInline ? kMaxInline : capacity) * sizeof(TableEntry);
}
static_assert(sizeof(Table) == 24, "a cons cell (a flat table of two) outgrew 48 bytes");

inline Table* Table::createAt(void* mem, Table* proto, Kind k, uint32_t capacity) {
  if (capacity > kMaxInline) capacity = kMaxInline;
  return new (mem) Table(proto, k, capacity);
}

// Bit of Symbol::flags: some table has bound this name in "@macro". Names only gain it.
inline constexpr uint32_t kSymMacroBound = 1;
// How many names have gained kSymMacroBound so far: code that found none of its names marked
// when this had some value needs to look again only once it has grown.
namespace detail {
extern uint32_t gMacroBoundNames;
}
inline uint32_t macroBoundNames() { return detail::gMacroBoundNames; }
// How many times a binding of any table was given another value (rather than added): with the
// number of entries of each table of a chain, this tells that nothing visible from the chain
// has changed since it was last looked at.
uint64_t tableRebindings();

}  // namespace velmor
