/*
 * Seals and opens values with AES-256-GCM under the keys of a Keyring, and derives key ids. Seal
 * uses the first key: it writes a 2-byte length and the value into a self-wiping buffer padded to
 * kPadBlock, then draws a nonce. It binds label, key id, user and attribute as associated data,
 * and emits prefix, version, key id and base64 of nonce‖ciphertext‖tag. Open parses the same text,
 * looks the key up by the id the value names, verifies the tag under the same associated data, and
 * strips length and padding. Values without the prefix come back unchanged, and Add refuses
 * duplicate ids, so Find finds at most one key.
 */
#include "host/secrets/keyring.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "osa/secure.h"

namespace wistra::secrets {

namespace {

constexpr std::string_view kVersion1 = "v1:";
// Hashed ahead of the key in KeyIdOf, so an id is not a plain SHA-256 of the key.
constexpr std::string_view kKeyIdLabel = "wistra directory key id\n";
constexpr std::string_view kAadLabel = "wistra sealed value v1";
// Plain texts are padded to a multiple of this.
constexpr std::size_t kPadBlock = 32;
// The little-endian length at the start of every plaintext; its 16 bits are why kMaxSealedValue is
// 0xFFFF.
constexpr std::size_t kLengthSize = 2;

// A byte buffer that wipes itself: every plain text passes through one.
struct WipedBytes {
  // The destructor wipes on every exit path, early error returns included.
  std::vector<std::uint8_t> bytes;
  explicit WipedBytes(std::size_t n) : bytes(n) {}
  ~WipedBytes() { osa::Wipe(bytes.data(), bytes.size()); }
};

struct CipherCtx {
  // May be null if allocation fails; Seal and Open test for that before any use.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};

// Two lowercase digits per byte, high nibble first: 0xa5 gives "a5", so 8 bytes give 16 digits.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Accepts lowercase only, matching Hex, so an id written in uppercase is refused. Empty text
// returns true, so callers check the length first.
bool IsHexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void PutLength(std::vector<std::uint8_t>& out, std::size_t n) {
  // Four bytes, least significant first: 5 becomes 05 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

// The associated data: the form, the key, the user and the attribute, each
// text length-prefixed so no two (user, attribute) pairs run together alike.
std::vector<std::uint8_t> AssociatedData(std::string_view keyId, std::string_view user, std::string_view attribute) {
  std::vector<std::uint8_t> aad;
  // With user "ab" and attribute "c", the bytes are 02 00 00 00 'a' 'b' 01 00 00 00 'c'. With user
  // "a" and attribute "bc" they differ, so the pairs cannot collide.
  for (std::string_view part : {kAadLabel, keyId, user, attribute}) {
    PutLength(aad, part.size());
    aad.insert(aad.end(), part.begin(), part.end());
  }
  return aad;
}

std::string Base64(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL that the resize
  // drops. For example, 60 bytes give 80 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Strict base64 (no line breaks, padded); false for anything else.
bool FromBase64(std::string_view text, std::vector<std::uint8_t>* out) {
  // At most two trailing '=' are counted as padding. Any other '=' falls inside the alphabet check
  // and fails.
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')) {
      return false;
    }
  }
  // EVP_DecodeBlock returns 3 bytes per 4 characters, padding positions included. So 8 characters
  // with one '=' decode to 6 bytes, and the resize trims them to 5.
  out->assign(text.size() / 4 * 3, 0);
  const int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out->size()) return false;
  out->resize(out->size() - pad);
  return true;
}

void Forget(std::string* out) {
  // Wipes the old contents before clearing, so a previous plaintext does not stay in the string's
  // buffer.
  osa::Wipe(out->data(), out->size());
  out->clear();
}

}  // namespace

// Checks only the prefix; the version is judged later by SealedKeyId or Open.
bool IsSealed(std::span<const std::uint8_t> stored) {
  return stored.size() >= kSealedPrefix.size() &&
         std::memcmp(stored.data(), kSealedPrefix.data(), kSealedPrefix.size()) == 0;
}

// Parses exactly as Open does: "v1:", then 16 lowercase hex digits, then ':'. Anything else yields
// an empty id.
std::string SealedKeyId(std::span<const std::uint8_t> stored) {
  if (!IsSealed(stored)) return {};
  std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
  text.remove_prefix(kSealedPrefix.size());
  if (text.substr(0, kVersion1.size()) != kVersion1) return {};
  text.remove_prefix(kVersion1.size());
  const std::string_view id = text.substr(0, 2 * kKeyIdSize);
  if (id.size() != 2 * kKeyIdSize || !IsHexDigits(id) || text.size() <= id.size() || text[id.size()] != ':') return {};
  return std::string(id);
}

std::string KeyIdOf(std::span<const std::uint8_t> key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHA-256 of the label and then the key; the first kKeyIdSize = 8 bytes become 16 hex digits.
  // Any failure gives an empty string, which Add refuses.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kKeyIdLabel.data(), kKeyIdLabel.size()) == 1 &&
                  EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || size < kKeyIdSize) return {};
  return Hex(std::span<const std::uint8_t>(digest, kKeyIdSize));
}

bool Keyring::Add(std::span<const std::uint8_t> key, const std::string& origin, std::string* error) {
  if (key.size() != kKeySize) {
    *error = origin + ": a directory key is " + std::to_string(kKeySize) + " bytes, this one " +
             std::to_string(key.size());
    return false;
  }
  // Copies the caller's bytes into locked memory, then takes the LockedBytes path.
  LockedBytes locked(kKeySize);
  std::memcpy(locked.data(), key.data(), kKeySize);
  return Add(std::move(locked), origin, error);
}

bool Keyring::Add(LockedBytes key, const std::string& origin, std::string* error) {
  if (key.size() != kKeySize) {
    *error = origin + ": a directory key is " + std::to_string(kKeySize) + " bytes, this one " +
             std::to_string(key.size());
    return false;
  }
  std::string id = KeyIdOf(key.bytes());
  if (id.empty()) {
    *error = origin + ": cannot compute the key's identifier";
    return false;
  }
  // A second copy of a key is refused, and the message names the origin of the copy already held.
  if (const Key* held = Find(id)) {
    *error = origin + ": key " + id + " is already given (" + held->origin + ")";
    return false;
  }
  keys_.push_back(Key{std::move(key), std::move(id), origin});
  return true;
}

// keys_ keeps the order keys were added, so the front is the first key added.
std::string Keyring::SealingKeyId() const { return keys_.empty() ? std::string() : keys_.front().id; }

std::vector<std::string> Keyring::KeyIds() const {
  std::vector<std::string> ids;
  for (const Key& k : keys_) ids.push_back(k.id);
  return ids;
}

const Keyring::Key* Keyring::Find(std::string_view id) const {
  for (const Key& k : keys_) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

bool Keyring::Seal(std::string_view user, std::string_view attribute, std::span<const std::uint8_t> value,
                   std::string* out, std::string* error) const {
  out->clear();
  if (keys_.empty()) {
    *error = "no directory key to seal with";
    return false;
  }
  if (value.size() > kMaxSealedValue) {
    *error = "the value is " + std::to_string(value.size()) + " bytes; at most " + std::to_string(kMaxSealedValue) +
             " can be sealed";
    return false;
  }
  const Key& key = keys_.front();
  // Rounds length plus value up to a multiple of 32. An empty value gives 32, a 10-byte value
  // gives (2+10+31)/32*32 = 32, and a 31-byte value gives 64.
  const std::size_t plainSize = (kLengthSize + value.size() + kPadBlock - 1) / kPadBlock * kPadBlock;
  WipedBytes plain(plainSize);
  plain.bytes[0] = static_cast<std::uint8_t>(value.size());
  plain.bytes[1] = static_cast<std::uint8_t>(value.size() >> 8);
  if (!value.empty()) std::memcpy(plain.bytes.data() + kLengthSize, value.data(), value.size());

  // One buffer laid out as nonce, ciphertext and tag, in the order the stored form base64-encodes
  // them.
  std::vector<std::uint8_t> sealed(kNonceSize + plainSize + kTagSize);
  std::uint8_t* nonce = sealed.data();
  std::uint8_t* cipher = nonce + kNonceSize;
  std::uint8_t* tag = cipher + plainSize;
  // A fresh random nonce for every seal, so the same value sealed twice gives different texts.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    *error = "cannot draw a nonce: the random generator failed";
    return false;
  }
  const std::vector<std::uint8_t> aad = AssociatedData(key.id, user, attribute);
  CipherCtx c;
  int n = 0, tail = 0;
  // The associated data goes in with a null output buffer. GCM output is exactly as long as its
  // input, so n + tail must equal plainSize.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, cipher, &n, plain.bytes.data(), static_cast<int>(plainSize)) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, cipher + n, &tail) != 1 || static_cast<std::size_t>(n + tail) != plainSize ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    *error = "the cipher failed to seal the value";
    return false;
  }
  *out = std::string(kSealedPrefix) + std::string(kVersion1) + key.id + ":" + Base64(sealed);
  return true;
}

Keyring::Opened Keyring::Open(std::string_view user, std::string_view attribute,
                              std::span<const std::uint8_t> stored, std::string* out, std::string* error) const {
  // Wiped and cleared first, so every failure path leaves *out empty.
  Forget(out);
  if (!IsSealed(stored)) {
    // A clear value is copied as it stands, and *error is left untouched.
    out->assign(reinterpret_cast<const char*>(stored.data()), stored.size());
    return Opened::kClear;
  }
  std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
  text.remove_prefix(kSealedPrefix.size());
  if (text.substr(0, kVersion1.size()) != kVersion1) {
    // Shows at most 8 characters of the unknown form, up to its first ':'. With no ':', find gives
    // npos and the minimum is 8.
    const std::string_view form = text.substr(0, std::min<std::size_t>(text.find(':'), 8));
    *error = "the value is sealed in a form (" + std::string(form) + ") this host cannot read";
    return Opened::kFailed;
  }
  text.remove_prefix(kVersion1.size());
  const std::string_view id = text.substr(0, 2 * kKeyIdSize);
  if (id.size() != 2 * kKeyIdSize || !IsHexDigits(id) || text.size() <= id.size() || text[id.size()] != ':') {
    *error = "the sealed value is malformed: no key identifier";
    return Opened::kFailed;
  }
  text.remove_prefix(id.size() + 1);
  // Looks the key up by the id the value names; the other keys are never tried.
  const Key* key = Find(id);
  if (key == nullptr) {
    if (keys_.empty()) {
      *error = "the value is sealed under directory key " + std::string(id) + ", and this host holds no directory key";
    } else {
      std::string held;
      for (const Key& k : keys_) held += (held.empty() ? "" : ", ") + k.id;
      *error = "the value is sealed under directory key " + std::string(id) + ", which this host does not hold (it holds " +
               held + ")";
    }
    return Opened::kFailed;
  }
  std::vector<std::uint8_t> sealed;
  // The smallest valid body is one padded block: 12 + 32 + 16 = 60 bytes. Whatever lies between
  // nonce and tag must be a whole number of 32-byte blocks.
  if (!FromBase64(text, &sealed) || sealed.size() < kNonceSize + kPadBlock + kTagSize ||
      (sealed.size() - kNonceSize - kTagSize) % kPadBlock != 0) {
    *error = "the value sealed under directory key " + std::string(id) + " is malformed";
    return Opened::kFailed;
  }
  const std::size_t plainSize = sealed.size() - kNonceSize - kTagSize;
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* cipher = nonce + kNonceSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, cipher + plainSize, kTagSize);
  WipedBytes plain(plainSize);
  const std::vector<std::uint8_t> aad = AssociatedData(key->id, user, attribute);
  CipherCtx c;
  int n = 0, tail = 0;
  // DecryptFinal checks the tag. A changed byte and a different user or attribute, which changes
  // the associated data, fail alike.
  const bool opened =
      c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, plain.bytes.data(), &n, cipher, static_cast<int>(plainSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, plain.bytes.data() + n, &tail) == 1;
  if (!opened) {
    *error = "the value sealed under directory key " + std::string(id) +
             " does not open: it was altered, or sealed for another user or attribute";
    return Opened::kFailed;
  }
  // Rebuilds the little-endian length. It must fit inside the padded plaintext after its 2 length
  // bytes; here 32 - 2 = 30 is the most a 32-byte block can hold.
  const std::size_t size = plain.bytes[0] | static_cast<std::size_t>(plain.bytes[1]) << 8;
  if (size > plainSize - kLengthSize) {
    *error = "the value sealed under directory key " + std::string(id) + " holds a length past its end";
    return Opened::kFailed;
  }
  // Copies only `size` bytes, dropping the zero padding.
  out->assign(reinterpret_cast<const char*>(plain.bytes.data() + kLengthSize), size);
  return Opened::kOpened;
}

}  // namespace wistra::secrets
