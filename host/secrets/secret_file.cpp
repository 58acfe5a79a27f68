#include "host/secrets/secret_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wistra::secrets {

namespace {

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

FileVerdict JudgeSecretMode(const std::string& path, const std::string& what, mode_t mode) {
  FileVerdict verdict;
  const std::string named = what + " " + path + " has mode " + Octal(mode);
  // Others who may write it may also put a key or a password of their own in
  // its place: refused as firmly as a file they may read.
  if (mode & (S_IROTH | S_IWOTH)) {
    verdict.refusal = named + ": other users may " + ((mode & S_IROTH) ? "read" : "write") +
                      " it; refused (make it private: chmod o-rwx " + path + ")";
  } else if (mode & (S_IRGRP | S_IWGRP)) {
    verdict.warning = named + ": its group may " + ((mode & S_IRGRP) ? "read" : "write") + " it";
  }
  return verdict;
}

FileVerdict JudgeSecretFd(int fd, const std::string& path, const std::string& what) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {what + " " + path + ": cannot read its mode: " + strerror(errno), ""};
  return JudgeSecretMode(path, what, st.st_mode);
}

FileVerdict JudgeSecretPath(const std::string& path, const std::string& what) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return {what + " " + path + ": cannot read its mode: " + strerror(errno), ""};
  }
  return JudgeSecretMode(path, what, st.st_mode);
}

}  // namespace wistra::secrets
