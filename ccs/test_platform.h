// Test-only: the facade's platform service (ccs::AllocateRegistration) with a
// hook. A test program links test_platform.cpp ahead of the facade's library,
// and its definition takes the place of the real one.
#pragma once
#include <cstddef>

namespace ccs::test {

// Where the registration's working memory comes from, to make the allocation
// fail; nullptr restores the platform allocator.
using Allocator = void* (*)(std::size_t size);
void SetRegistrationAllocator(Allocator allocator);

}  // namespace ccs::test
