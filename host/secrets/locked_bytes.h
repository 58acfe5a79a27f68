// A few bytes of key material kept where a secret should be: in pages of
// their own, locked so they never reach swap, left out of core dumps, and
// wiped before the pages go back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace wistra::secrets {

class LockedBytes {
 public:
  // n bytes, zeroed. Whether the pages could be locked and kept out of core
  // dumps is in warning(): a host whose memory lock limit is too low still
  // runs, and says so. Throws std::bad_alloc when no pages can be had.
  explicit LockedBytes(std::size_t n);
  LockedBytes(const LockedBytes&) = delete;
  LockedBytes& operator=(const LockedBytes&) = delete;
  LockedBytes(LockedBytes&& other) noexcept;
  LockedBytes& operator=(LockedBytes&& other) noexcept;
  ~LockedBytes();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Empty when the pages are locked and excluded from core dumps; else why not.
  const std::string& warning() const { return warning_; }

 private:
  void Release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool locked_ = false;
  std::string warning_;
};

}  // namespace wistra::secrets
