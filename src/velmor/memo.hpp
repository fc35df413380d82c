// Memoisation of calls in user-defined layers: the keys, the memo table, and the decision taken
// before a memoised call's body runs. Both evaluators use it.
//
// A key is the function's literal, the layer and the call's frame, compared by the entries
// visible from the frame. Those entries are taken when the call is made (a later change to a
// binding the frame can see then makes a new key instead of matching an old one), in two parts:
// the frame's own entries (the arguments) and what it sees of the tables around it, minus the
// names the arguments hide. The second part depends only on the function and its definition
// table; it is computed once and reused for as long as no table of that table's chain has had
// a binding added or changed (tables only grow, so their sizes and the count of changed bindings
// tell). Equal second parts are kept once, so equal keys of one environment compare it by
// address. Each key is one collected object with its entry; the table is open addressing over
// the keys' hashes.
#pragma once

#include <optional>

#include "velmor/value.hpp"

namespace velmor::memo {

struct Entry {
  Value* value;
  int32_t count;
};

enum class Step : uint8_t { Hit, Run, RunUnmemoised };
struct Decision {
  Step step;
  Value* value;  // Hit: the result
  Entry* entry;  // Run: the entry that the finished computation replaces
};

// The key of a call and, when the memo table has it, its entry.
struct Probe {
  const Fun* fn;
  Symbol* layer;
  TableEntry* own;  // sorted
  uint32_t ownCount;
  uint32_t ownHash;
  const void* outer;  // the kept second part
  uint32_t hash;
  Entry* found;
};

// own: the frame's own entries, n of them, as the call bound them (reordered here);
// definition: the frame's parent.
Probe probe(const Fun* fn, Symbol* layer, TableEntry* own, uint32_t n, Table* definition);
// Makes the entry (bottom, 0) for a probe that found none.
Entry* insert(const Probe& p, Value* bottom);

// Everything before the body of a memoised call: the lookup, the count and, for a key not yet
// seen, the lifted bottom value. liftBottom() gives the bottom value lifted into the layer, or
// nothing when lifting fails (the failure is swallowed: the call then runs unmemoised).
template <class LiftBottom>
Decision decide(const Fun* fn, Symbol* layer, TableEntry* own, uint32_t n, Table* definition,
                LiftBottom&& liftBottom) {
  Probe p = probe(fn, layer, own, n, definition);
  if (Entry* e = p.found) {
    if (e->count < INT32_MAX) ++e->count;
    if (e->count >= 2) return {Step::Hit, e->value, nullptr};
    return {Step::Run, nullptr, e};
  }
  std::optional<Value*> bottom = liftBottom();
  if (!bottom) return {Step::RunUnmemoised, nullptr, nullptr};
  return {Step::Run, nullptr, insert(p, *bottom)};
}

// What a finished computation leaves: its result, for every later equal call.
inline void store(Entry* e, Value* v) { *e = Entry{v, 9999}; }

// Forgets every entry (builds for fuzzing run many programs in one process).
void reset();

}  // namespace velmor::memo
