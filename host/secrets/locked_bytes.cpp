/*
 * Holds key bytes in private anonymous pages that the kernel is asked to leave out of core dumps
 * and to lock in RAM; a refusal of either is recorded in warning_ instead of failing. Moves hand
 * the mapping to the new owner and leave the source empty. Release, shared by the destructor and
 * move assignment, wipes, unlocks and unmaps whatever the object holds.
 */
#include "host/secrets/locked_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "osa/secure.h"

namespace wistra::secrets {

LockedBytes::LockedBytes(std::size_t n) : size_(n) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  // Rounds up to whole pages and always adds one: with 4096-byte pages, n=32 maps 4096, n=4096
  // maps 8192, and n=0 still maps 4096.
  mapped_ = (n / pageSize + 1) * pageSize;
  // Pages of our own, so that locking and the dump exclusion cover the key
  // and nothing that happens to share its page.
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  if (madvise(p, mapped_, MADV_DONTDUMP) != 0) {
    warning_ = std::string("cannot keep the key out of core dumps: ") + strerror(errno);
  }
  if (mlock(p, mapped_) == 0) {
    locked_ = true;
  } else {
    // errno is saved before the string building below, which could change it.
    const int err = errno;
    if (!warning_.empty()) warning_ += "; ";
    warning_ += std::string("cannot lock the key in memory (it may be swapped out): ") + strerror(err) +
                (err == ENOMEM || err == EPERM ? " (raise the memory lock limit, LimitMEMLOCK=)" : "");
  }
}

LockedBytes::LockedBytes(LockedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      locked_(std::exchange(other.locked_, false)),
      warning_(std::move(other.warning_)) {}

LockedBytes& LockedBytes::operator=(LockedBytes&& other) noexcept {
  // Without this guard a self-move would unmap the pages before taking them from other.
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    locked_ = std::exchange(other.locked_, false);
    warning_ = std::move(other.warning_);
  }
  return *this;
}

LockedBytes::~LockedBytes() { Release(); }

void LockedBytes::Release() {
  if (data_ == nullptr) return;
  // The whole mapping is wiped, not just size_, and before munlock, so the key is gone before the
  // pages can be swapped.
  osa::Wipe(data_, mapped_);
  if (locked_) munlock(data_, mapped_);
  munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
  locked_ = false;
}

}  // namespace wistra::secrets
