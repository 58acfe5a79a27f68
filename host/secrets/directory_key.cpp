/*
 * Creates and loads directory key files. MakeDirectoryKey creates a new file with mode 0600, fills
 * kKeySize bytes from getrandom, writes and fsyncs them, and unlinks the file if any step fails.
 * LoadKeyring reads each path through ReadKeyFile into locked memory and adds the keys to a
 * Keyring in the order given, so the first path becomes the sealing key. ReadKeyFile judges the
 * descriptor it reads: it must be a regular file, pass JudgeSecretMode and have exactly kKeySize
 * bytes. Errors come back as one string naming the file, and the first failing path aborts the
 * whole load.
 */
#include "host/secrets/directory_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/secrets/secret_file.h"

namespace wistra::secrets {

namespace {

constexpr char kWhat[] = "the directory key";

// Owns a descriptor and closes it on scope exit. MakeDirectoryKey sets fd back to -1 when it
// closes the descriptor itself, so the destructor does not close it a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads errno, so it must be called right after the call that failed. For example, a missing file
// gives "the directory key <path>: cannot open it: No such file or directory".
std::string Reason(const std::string& path, const std::string& doing) {
  return std::string(kWhat) + " " + path + ": " + doing + ": " + strerror(errno);
}

// getrandom may return fewer bytes than asked for, or fail with EINTR. Both cases loop, and any
// other error fails.
bool FillRandom(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
    else if (errno != EINTR) return false;
  }
  return true;
}

// Partial writes advance p and n. A write interrupted by EINTR is retried. A return of 0 counts as
// failure, so the loop cannot spin.
bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The mode and size checks run through fstat on the descriptor already opened, so they judge the
// same file that is then read. A mode verdict's warning goes to *warnings, and any refusal ends
// the read.
bool ReadKeyFile(const std::string& path, LockedBytes* key, std::vector<std::string>* warnings, std::string* error) {
  Fd f;
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) {
    *error = Reason(path, "cannot open it");
    return false;
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) {
    *error = Reason(path, "cannot read its mode");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = std::string(kWhat) + " " + path + " is not a regular file";
    return false;
  }
  const FileVerdict verdict = JudgeSecretMode(path, kWhat, st.st_mode);
  if (!verdict.ok()) {
    *error = verdict.refusal;
    return false;
  }
  if (!verdict.warning.empty()) warnings->push_back(verdict.warning);
  // Size is checked before reading, so a 31-byte or 33-byte file is refused with its actual size
  // in the message.
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    *error = std::string(kWhat) + " " + path + " must hold exactly " + std::to_string(kKeySize) + " bytes, it holds " +
             std::to_string(st.st_size) + " (make one with veskhost directory-key)";
    return false;
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t r = read(f.fd, key->data() + got, kKeySize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = Reason(path, "cannot read it");
      return false;
    }
    // End of file before kKeySize bytes leaves got short, and the check below reports how many
    // bytes arrived.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != kKeySize) {
    *error = std::string(kWhat) + " " + path + " ended after " + std::to_string(got) + " bytes";
    return false;
  }
  return true;
}

}  // namespace

// O_CREAT with O_EXCL fails with EEXIST on any existing name, so an existing key is never
// truncated.
bool MakeDirectoryKey(const std::string& path, std::string* keyId, std::string* error) {
  Fd f;
  f.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd < 0) {
    *error = errno == EEXIST ? std::string(kWhat) + " " + path +
                                   " already exists; a key is never overwritten (its values could not be read "
                                   "again): choose another file"
                             : Reason(path, "cannot create it");
    return false;
  }
  // From here each step runs only if every earlier one succeeded, and *error keeps the first
  // failure's reason.
  LockedBytes key(kKeySize);
  // A umask may have narrowed the mode; nothing may have widened it, but the
  // file is ours, so say exactly what it is.
  bool ok = fchmod(f.fd, 0600) == 0;
  if (!ok) *error = Reason(path, "cannot make it private");
  if (ok && !FillRandom(key.data(), kKeySize)) {
    *error = Reason(path, "cannot draw random bytes");
    ok = false;
  }
  if (ok && (!WriteAll(f.fd, key.data(), kKeySize) || fsync(f.fd) != 0)) {
    *error = Reason(path, "cannot write it");
    ok = false;
  }
  // close is checked on its own, since a write error can surface there. std::exchange sets fd to
  // -1 first, so Fd's destructor will not close it again.
  if (ok && close(std::exchange(f.fd, -1)) != 0) {
    *error = Reason(path, "cannot write it");
    ok = false;
  }
  if (!ok) {
    unlink(path.c_str());  // a key half written must not be taken for one
    return false;
  }
  *keyId = KeyIdOf(key.bytes());
  return true;
}

// Returns null at the first bad path, dropping any keys already added. Two paths holding the same
// key, a symlink included, are refused by Keyring::Add.
std::unique_ptr<Keyring> LoadKeyring(const std::vector<std::string>& paths, std::vector<std::string>* warnings,
                                     std::string* error) {
  auto keyring = std::make_unique<Keyring>();
  for (const std::string& path : paths) {
    LockedBytes key(kKeySize);
    if (!ReadKeyFile(path, &key, warnings, error)) return nullptr;
    // A LockedBytes warning, such as memory that could not be locked, is passed on with the file
    // named; it does not fail the load.
    if (!key.warning().empty()) warnings->push_back(std::string(kWhat) + " " + path + ": " + key.warning());
    if (!keyring->Add(std::move(key), path, error)) return nullptr;
  }
  return keyring;
}

}  // namespace wistra::secrets
