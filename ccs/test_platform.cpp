// Test-only definition of the facade's platform service, behind a hook.
#include "ccs/test_platform.h"

#include <atomic>
#include <cstdlib>

#include "ccs/ccsstate.h"

namespace {
std::atomic<ccs::test::Allocator> allocator{nullptr};
}  // namespace

void* ccs::AllocateRegistration(std::size_t size) {
  const auto hook = allocator.load();
  return hook != nullptr ? hook(size) : std::malloc(size);
}

void ccs::test::SetRegistrationAllocator(Allocator hook) { allocator.store(hook); }
