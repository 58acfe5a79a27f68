/*
 * Replaces global new and delete so that every block freed through delete while FreedHolding runs
 * its callback is searched for the secret; new allocates with malloc, so delete can free with free
 * and measure each block with malloc_usable_size.
 */
#include "tests/support/freed_memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> watching{false};
const void* secret = nullptr;
std::size_t secretSize = 0;
std::atomic<int> blocksHoldingSecret{0};

void Inspect(void* p) {
  if (p == nullptr || !watching.load()) return;
  // The whole usable size is searched, which can reach past the bytes originally requested.
  if (memmem(p, malloc_usable_size(p), secret, secretSize) != nullptr) ++blocksHoldingSecret;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}

namespace wistra::test {

int FreedHolding(std::span<const std::uint8_t> bytes, const std::function<void()>& watched) {
  secret = bytes.data();
  secretSize = bytes.size();
  blocksHoldingSecret = 0;
  watching = true;
  watched();
  watching = false;
  return blocksHoldingSecret.load();
}

}  // namespace wistra::test
