// RAII over the facade's pairings, so that a context or key made by a hash
// routine is destroyed on every path out of it.
#pragma once
#include <cstdint>
#include <type_traits>

#include "ccs/ccs.h"

namespace ccs {

// What a handle that lives in no context is made within.
struct NoContext {};

// A handle the crypto service made, held for one scope and destroyed with
// Destroy on every path out of it (or earlier, by Reset). A handle made inside
// a context (Within, the context's holder) is destroyed with that context's
// handle in front of its own.
template <auto Destroy, typename Within = NoContext>
class ScopedHandle {
  static constexpr bool kInContext = !std::is_same_v<Within, NoContext>;

 public:
  ScopedHandle()
    requires(!kInContext)
  = default;
  explicit ScopedHandle(const Within& within)
    requires kInContext
      : within_(&within) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Reset(); }

  // Destroys the handle now (if one is held) and returns the status of that call, or 0.
  std::int32_t Reset() {
    if (!held_) return 0;
    held_ = false;
    if constexpr (kInContext) {
      return Destroy(within_->get(), handle_);
    } else {
      return Destroy(handle_);
    }
  }
  bool held() const { return held_; }
  std::uint32_t get() const { return handle_; }

 protected:
  // Drops any handle held, then calls make(&handle); holds the new handle only
  // when make returns 0, and returns make's status.
  template <typename Make>
  std::int32_t Hold(Make make) {
    Reset();
    std::uint32_t handle = 0;
    const std::int32_t rc = make(&handle);
    if (rc == 0) {
      handle_ = handle;
      held_ = true;
    }
    return rc;
  }
  const Within& within() const { return *within_; }

 private:
  const Within* within_ = nullptr;
  std::uint32_t handle_ = 0;
  bool held_ = false;
};

// A crypto context.
class ScopedContext : public ScopedHandle<&CCS_DestroyContext> {
 public:
  // CCS_CreateContext(0, ...); on failure nothing is held and the status is returned.
  std::int32_t Create() {
    return Hold([](std::uint32_t* handle) { return CCS_CreateContext(0, handle); });
  }
};

// A key object inside a context; destroyed when the holder goes out of scope
// (before the context, when declared after it).
class ScopedKey : public ScopedHandle<&CCS_DestroyObject, ScopedContext> {
 public:
  using ScopedHandle::ScopedHandle;
  std::int32_t Inject(const KeyAttribute* keyTemplate, std::uint32_t count) {
    return Hold([&](std::uint32_t* handle) { return CCS_InjectKey(within().get(), keyTemplate, count, handle); });
  }
};

// An AlgorithmSpec with no parameters.
inline AlgorithmSpec PlainAlgorithm(const std::uint8_t* identifier) { return AlgorithmSpec{identifier, nullptr, 0}; }

// An AlgorithmSpec with one parameter entry; block must outlive every use of the result.
inline AlgorithmSpec AlgorithmWithParameter(const std::uint8_t* identifier, ParamBlock* block, std::uint32_t type,
                                            const void* value, std::uint32_t length) {
  block->count = 1;
  block->entries[0] = ParamEntry{type, length, value};
  return AlgorithmSpec{identifier, block, static_cast<std::uint32_t>(sizeof(ParamBlock))};
}

}  // namespace ccs
