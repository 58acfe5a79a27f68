// A buffer from the framework's allocator, wiped and given back with MAF_Free
// when its holder goes out of scope. Every buffer either module takes from the
// framework may hold a password, a stored hash, an answer or a key made from
// one, so none goes back unwiped.
#pragma once
#include <cstdint>
#include <span>

#include "method/maf.h"
#include "osa/secure.h"

namespace wistra {

class MafBuffer {
 public:
  MafBuffer() = default;
  // Allocate(size) at once; ok() says whether it worked.
  explicit MafBuffer(std::uint32_t size) { Allocate(size); }
  MafBuffer(const MafBuffer&) = delete;
  MafBuffer& operator=(const MafBuffer&) = delete;
  ~MafBuffer() { Release(); }

  // Takes a new buffer of size bytes in place of the one held. False when the
  // framework has no memory left; nothing is held then. A size of 0 still asks
  // for one byte, so that an empty value has an address and is never mistaken
  // for a failed allocation.
  bool Allocate(std::uint32_t size) {
    Release();
    void* p = MAF_Malloc(size != 0 ? size : 1);
    if (p == nullptr) return false;
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    return true;
  }
  // Wipes the buffer and gives it back now (if one is held).
  void Release() {
    if (data_ == nullptr) return;
    osa::Wipe(data_, size_);
    MAF_Free(data_);
    data_ = nullptr;
    size_ = 0;
  }

  bool ok() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  std::uint32_t size() const { return size_; }
  std::span<std::uint8_t> span() { return std::span<std::uint8_t>(data_, size_); }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace wistra
