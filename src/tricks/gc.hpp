// Collector set-up and the allocators that interpreter objects and their containers use.
#pragma once

#include <gc/gc.h>
#include <gc/gc_allocator.h>
#include <gc/gc_cpp.h>

#include <string>
#include <utility>
#include <vector>

namespace tricks {

// Starts the collector and points GMP at it. Must run first thing in main, before any
// allocation or thread: GMP objects made before the switch crash on their first reallocation.
void initMemory();

// Containers inside collected objects: their buffers are collected memory too.
template <class T>
using GcVector = std::vector<T, gc_allocator<T>>;
using GcString = std::basic_string<char, std::char_traits<char>, gc_allocator<char>>;

// Containers whose buffers must act as roots because the collector cannot see where the
// container itself lives (thread-local storage, malloc memory).
template <class T>
using RootVector = std::vector<T, traceable_allocator<T>>;

template <class T, class... Args>
T* make(Args&&... args) {
  return new (GC) T(std::forward<Args>(args)...);
}

// Pointer-free collected bytes (character data, limbs).
inline char* allocAtomic(std::size_t n) { return static_cast<char*>(GC_MALLOC_ATOMIC(n)); }

}  // namespace tricks
