// An OpenSSL object owned by a unique_ptr that frees it with its own function.
#pragma once
#include <memory>

namespace vesk::net {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace vesk::net
