// The method's password values at rest: sealed with AES-256-GCM under a key
// the server hosts hold, so a copy of the directory (a dump, a backup, a
// replica) holds no password anyone can read.
//
// A sealed value is text, so that every store keeps it as it keeps a clear
// one:
//
//   {AES-256-GCM}v1:<key id, 16 hex digits>:<base64 of nonce(12) ‖ ciphertext ‖ tag(16)>
//
// The ciphertext is that of a 16-bit little-endian length, the value, and
// zeros up to a multiple of 32 bytes (so the stored size tells little of the
// password's length). The associated data binds the form's version, the key
// id, the user's name and the attribute, and nothing that differs between
// replicas, so a value replicated from one directory server opens on a host
// reading another, but never as another user's or another attribute's value.
// A value without the prefix is a clear value stored before the hosts had a
// key: it is read as it stands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/secrets/locked_bytes.h"

namespace wistra::secrets {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// The longest value that can be sealed (the length prefix is 16 bits).
inline constexpr std::size_t kMaxSealedValue = 0xFFFF;
inline constexpr std::string_view kSealedPrefix = "{AES-256-GCM}";

// The attributes a value is bound to, named as the method names them (not as
// a store's column or attribute type), so a value moves between stores.
inline constexpr std::string_view kAttributePassword = "password";
inline constexpr std::string_view kAttributePasswordHash = "password-hash";

// Whether a stored value is in the sealed form (of any version).
bool IsSealed(std::span<const std::uint8_t> stored);
inline bool IsSealed(std::string_view stored) {
  return IsSealed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
}

// The key id a sealed value names; empty for a clear or malformed value.
std::string SealedKeyId(std::span<const std::uint8_t> stored);

// The identifier of a key: the first 8 bytes of a SHA-256 over a fixed label
// and the key, as 16 hex digits. It names the key in stored values and in
// messages; it tells nothing of the key.
std::string KeyIdOf(std::span<const std::uint8_t> key);

class Keyring {
 public:
  Keyring() = default;
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Adds a key of exactly kKeySize bytes; the first key added seals, every
  // one opens. `origin` names where it came from (a file), for messages.
  // false with *error for a key of another size or a key already held.
  bool Add(std::span<const std::uint8_t> key, const std::string& origin, std::string* error);
  // Takes a key already in locked memory.
  bool Add(LockedBytes key, const std::string& origin, std::string* error);

  // No keys: values are written in clear.
  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  // The id of the key that seals; empty when there is none.
  std::string SealingKeyId() const;
  std::vector<std::string> KeyIds() const;

  // The sealed form of `value` for `user`'s `attribute`, under the first key,
  // with a fresh nonce. false with *error when there is no key, the value is
  // too long, or the random generator or the cipher fails.
  bool Seal(std::string_view user, std::string_view attribute, std::span<const std::uint8_t> value,
            std::string* out, std::string* error) const;

  enum class Opened { kClear, kOpened, kFailed };
  // The value a stored one holds into *out: kClear (a clear value, copied
  // as it stands), kOpened, or kFailed with *error saying why (a key not
  // held, named by its id; a value altered, or sealed for another user or
  // attribute; a malformed form). *out is cleared first and left empty on
  // failure.
  Opened Open(std::string_view user, std::string_view attribute, std::span<const std::uint8_t> stored,
              std::string* out, std::string* error) const;

 private:
  struct Key {
    LockedBytes bytes;
    std::string id;
    std::string origin;
  };
  const Key* Find(std::string_view id) const;

  std::vector<Key> keys_;
};

// The keyring a running host uses, replaced whole on a reload. An attempt
// holds the keyring it started with until it ends; the keys of a replaced
// keyring are wiped when its last attempt lets go of it.
class KeyringHolder {
 public:
  explicit KeyringHolder(std::shared_ptr<const Keyring> keyring = nullptr) : keyring_(std::move(keyring)) {}
  std::shared_ptr<const Keyring> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return keyring_;
  }
  void Replace(std::shared_ptr<const Keyring> keyring) {
    std::shared_ptr<const Keyring> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(keyring_, std::move(keyring));
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Keyring> keyring_;
};

}  // namespace wistra::secrets
