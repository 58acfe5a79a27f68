// What an unknown user is logged in against: a record such as the directory
// holds for its users, so that the first reply (the stored kind, its flags,
// its salt) and the work behind it are those of a known user with a wrong
// password.
//
// A record's kind is its shape: which sources it holds (the password value
// and its flag bit, a "Password Hash" of a given type and length, the
// "Password Flags" word, a Galt hash and salt), and for a hash which of its
// bytes are crypt-alphabet characters (so that a crypt salt stays a crypt
// salt). The kinds and how many records of each the directory holds are
// counted at start (and again on reload); a name's decoy is drawn from those
// proportions and filled, byte for byte, from a keyed hash of the name under
// the hosts' shared secret. So an unknown name gets the same decoy on every
// attempt, after every restart and from every host of one directory, as a
// known user gets the same salt. When the proportions change, the draw of a
// name stays where it was and the kinds' shares move under it: the names that
// fall where a share grew or shrank change kind (as a user whose hash is
// replaced does), the others keep theirs, salt included.
//
// Nothing of a real record is kept: a kind holds lengths and a byte mask,
// never a value.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/directory/directory.h"
#include "host/secrets/keyring.h"

namespace vesk::net {

struct RecordKind {
  bool value = false;  // a password value
  bool valueFlag = false;
  std::size_t valueLength = 0;
  // "Password Hash": its bytes' classes (1: a crypt-alphabet character, 0:
  // any byte), the type byte kept as it is.
  std::optional<std::uint8_t> hashType;
  std::vector<std::uint8_t> hashMask;
  std::optional<std::uint32_t> flags;
  std::size_t galtHashLength = 0, galtSaltLength = 0;  // 0: none

  auto operator<=>(const RecordKind&) const = default;
  // For the log: "password hash salted sha1 (30 bytes)", ...
  std::string Name() const;
};

// The kind of a record (never any of its values).
RecordKind KindOf(const directory::UserRecord& record);

class Decoys {
 public:
  // kinds: each kind with how many records have it (a count of 0 is left
  // out); secret: the hosts' shared secret. Null when no kind has a record:
  // a directory with no users gives an unknown user a plain password value.
  static std::shared_ptr<const Decoys> Make(const std::vector<std::pair<RecordKind, std::uint64_t>>& kinds,
                                            std::vector<std::uint8_t> secret);
  ~Decoys();

  // The decoy record of a name, and the kind it has.
  directory::UserRecord For(const std::string& name, const RecordKind** kind = nullptr) const;
  const std::vector<std::pair<RecordKind, std::uint64_t>>& kinds() const { return kinds_; }

 private:
  Decoys() = default;
  std::vector<std::pair<RecordKind, std::uint64_t>> kinds_;  // sorted, counts above 0
  std::uint64_t total_ = 0;
  std::vector<std::uint8_t> secret_;
};

// A known user's password value, and a plain password kept as its "Password
// Hash", are sealed under the hosts' directory key and opened on every
// attempt. A decoy is never stored, so it is given stand-ins of its values'
// lengths, sealed once per keyring, for the attempt to open as it opens a
// known user's record: the same key work, with nothing sealed per name.
class DecoySeals {
 public:
  // A record holding only the stand-ins of what the directory would keep
  // sealed of `decoy` under `keys`, named so that opening it is the work a
  // known user's record costs. Without keys, the stand-ins in clear (a host
  // without keys stores clear values, and opens nothing). The stand-ins hold
  // nothing of the decoy's values.
  directory::UserRecord StandIns(const directory::UserRecord& decoy,
                                 const std::shared_ptr<const wistra::secrets::Keyring>& keys);

 private:
  struct Sealed {
    std::string attribute;
    std::size_t length = 0;
    std::string value;
  };
  // The stand-in for a value of `length` bytes of `attribute`: sealed under
  // the keyring's first key the first time, then taken from the cache.
  std::string StandIn(const std::shared_ptr<const wistra::secrets::Keyring>& keys, std::string_view attribute,
                      std::size_t length);

  std::mutex mu_;
  // The keyring the cache was sealed under; a reload brings another one.
  std::weak_ptr<const wistra::secrets::Keyring> sealedUnder_;
  std::vector<Sealed> sealed_;
};

// The kinds of a directory's records and their counts, from its list. False
// with *error when the directory cannot list.
bool CountKinds(directory::Directory& directory, std::vector<std::pair<RecordKind, std::uint64_t>>* out,
                std::string* error);

}  // namespace vesk::net
