// The big evaluation stack and the guard that turns its exhaustion into a clean error.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tricks {

// Lowest address the current thread's stack may grow to before the guard trips; about 1 MiB
// above the real bottom, so that raising and reporting the error still has room.
extern thread_local constinit const char* stackLimit;

// Sets stackLimit for the calling thread from its real stack bounds.
void initStackGuard();

// The current stack pointer. Read from the register where we can: taking the frame's address
// instead would make every function that checks the stack keep a frame pointer, which costs
// a register and stack bytes on each level of a deep recursion.
[[gnu::always_inline]] inline const char* stackPointer() {
#if defined(__x86_64__)
  const char* sp;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  return sp;
#elif defined(__aarch64__)
  const char* sp;
  asm volatile("mov %0, sp" : "=r"(sp));
  return sp;
#else
  return static_cast<const char*>(__builtin_frame_address(0));
#endif
}

// True when the caller's frame lies below the limit. Every recursive path checks this.
inline bool stackExhausted() { return stackPointer() < stackLimit; }

// Gives the untouched part of the current big stack back to the system after a deep run.
void releaseUnusedStack();

// Size of the big stack's address space (only touched pages cost memory): 4 GiB, or a
// sixteenth of the process's memory limit.
std::size_t bigStackBytes();

namespace detail {
void runOnBigStackRaw(void (*fn)(void*), void* arg, bool park, std::size_t bytes);
}

// What the calling thread is to the collector while it waits for f: still one of its threads
// (Scanned), or, when neither its stack nor f's result holds anything collected, none until f
// returns (Parked), so that collections need not stop it. Parked is for the main thread of
// the interpreter, once: the collector lets the main thread leave only once.
enum class Caller : bool { Scanned, Parked };

// Runs f on a thread with the big stack (known to the collector) and returns its result, or
// rethrows what it threw. bytes, when given, caps the stack below bigStackBytes().
template <class F>
auto runOnBigStack(F&& f, Caller caller = Caller::Scanned, std::size_t bytes = 0)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  struct Ctx {
    std::remove_reference_t<F>* f;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> result;
  } ctx{&f, nullptr, {}};
  detail::runOnBigStackRaw(
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        try {
          if constexpr (std::is_void_v<R>) {
            (*c->f)();
          } else {
            c->result.emplace((*c->f)());
          }
        } catch (...) {
          c->error = std::current_exception();
        }
      },
      &ctx, caller == Caller::Parked, bytes);
  if (ctx.error) std::rethrow_exception(ctx.error);
  if constexpr (!std::is_void_v<R>) return std::move(*ctx.result);
}

}  // namespace tricks
