// The method's password values as the directory keeps them: sealed under the
// hosts' directory key on their way in, opened on their way out, in this one
// place between the directory's record and the attempt, so that every store
// keeps ciphertext without knowing it.
//
// Sealed are the password value and a "Password Hash" value of type 1 (a
// plain password: the fallback sync and `--hash plain` write one); the
// hashes stay as they are, as the site keeps userPassword. A value stored in
// clear before the hosts had a key is read as it stands and sealed at its
// next write.
#pragma once
#include <string>

#include "host/directory/directory.h"
#include "host/secrets/keyring.h"

namespace vesk::host {

// The name a record's values are bound to, which every host must agree on
// for a user whatever was typed: the name the directory holds for the record
// (UserRecord::name), or `user` for a record that has none yet (a new one).
const std::string& SealingName(const std::string& user, const directory::UserRecord& record);

// Seals the method's password values among `fields`, about to be written for
// `user` (the record's SealingName: the fields carry no name of their own). With no key (keyring null or empty) the fields stay as they are.
// false with *error when a value cannot be sealed: nothing may be written then.
bool SealRecord(const wistra::secrets::Keyring* keyring, const std::string& user, directory::UserRecord& fields,
                std::string* error);

// Opens the sealed values of a record read for `user`, in place. false with
// *error when one cannot be opened (a key the keyring does not hold, named by
// its id; a value altered or sealed for someone else): the record must not be
// used then.
bool OpenRecord(const wistra::secrets::Keyring* keyring, const std::string& user, directory::UserRecord& record,
                std::string* error);

// Whether the record holds a method's password value that is not sealed
// under the keyring's first key (a clear one, or one under an older key).
bool NeedsResealing(const wistra::secrets::Keyring& keyring, const directory::UserRecord& record);

}  // namespace vesk::host
