// Fingerprints of a site's password values, to which a password synced from
// them is bound: a copy stands in for those values only while they stay as
// they were. Salted, so that the fingerprint of a cleartext value cannot be
// looked up; written "SALT:DIGEST" in hex.
#pragma once
#include <string>
#include <vector>

namespace vesk::directory {

// A new fingerprint of values (their order does not matter); empty when no
// random salt could be had.
std::string NewFingerprint(const std::vector<std::string>& values);

// Whether fingerprint was made from exactly these values.
bool FingerprintMatches(const std::string& fingerprint, const std::vector<std::string>& values);

}  // namespace vesk::directory
