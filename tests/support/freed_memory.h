// Whether what a piece of code gives back to the allocator still holds a
// secret. A program that links wistra_freed_memory has its global operator
// new and delete replaced, so that every block freed while a watched call
// runs is searched for the secret's bytes. Only blocks freed through
// operator delete are seen (not those a C library frees itself).
#pragma once
#include <cstdint>
#include <functional>
#include <span>

namespace wistra::test {

// The number of blocks freed while `watched` ran that held `secret` whole.
int FreedHolding(std::span<const std::uint8_t> secret, const std::function<void()>& watched);

}  // namespace wistra::test
