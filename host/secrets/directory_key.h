// Directory key files: 32 random bytes, private to the service user, read
// straight into locked memory.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "host/secrets/keyring.h"

namespace wistra::secrets {

// Makes a new key file at `path` (mode 0600; never over an existing file)
// and gives its key id. false with *error naming the file and the reason.
bool MakeDirectoryKey(const std::string& path, std::string* keyId, std::string* error);

// The keyring of the key files, in order: the first seals, every one opens.
// No paths: an empty keyring. A file that others may read or write, that is
// not a regular file of exactly 32 bytes, or that cannot be read fails the
// whole keyring (null, *error naming the file); a file its group may read,
// and memory that could not be locked, add to *warnings.
std::unique_ptr<Keyring> LoadKeyring(const std::vector<std::string>& paths, std::vector<std::string>* warnings,
                                     std::string* error);

}  // namespace wistra::secrets
