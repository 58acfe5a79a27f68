#include "host/net/testing/memory_directory.h"

namespace vesk::net::testing {

namespace {

directory::Status Down() { return {directory::Result::kUnavailable, "the test made the directory unavailable"}; }

}  // namespace

void MemoryDirectory::Set(const std::string& user, directory::UserRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  users_[user] = std::move(record);
}

std::optional<directory::UserRecord> MemoryDirectory::Find(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

void MemoryDirectory::SetUnavailable(bool down) {
  std::lock_guard<std::mutex> lock(mu_);
  down_ = down;
}

void MemoryDirectory::SetPutsFail(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  puts_fail_ = fail;
}

unsigned MemoryDirectory::puts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return puts_;
}

std::size_t MemoryDirectory::users() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_.size();
}

directory::Status MemoryDirectory::Get(const std::string& user, directory::UserRecord* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (down_) return Down();
  auto it = users_.find(user);
  if (it == users_.end()) return {directory::Result::kNoSuchUser, "no such user"};
  *out = it->second;
  return {};
}

directory::Status MemoryDirectory::Put(const std::string& user, const directory::UserRecord& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  ++puts_;
  if (down_) return Down();
  if (puts_fail_) return {directory::Result::kFailed, "the test made the directory refuse writes"};
  directory::Overlay(users_[user], fields);
  return {};
}

directory::Status MemoryDirectory::Clear(const std::string&, unsigned) {
  return {directory::Result::kFailed, "not used by the server host"};
}
directory::Status MemoryDirectory::Delete(const std::string&) {
  return {directory::Result::kFailed, "not used by the server host"};
}
directory::Status MemoryDirectory::List(std::vector<std::pair<std::string, directory::UserRecord>>*) {
  return {directory::Result::kFailed, "not used by the server host"};
}
directory::Status MemoryDirectory::PutMany(const std::vector<std::pair<std::string, directory::UserRecord>>&) {
  return {directory::Result::kFailed, "not used by the server host"};
}

directory::UserRecord PlainRecord(const std::string& password) {
  directory::UserRecord r;
  r.password = password;
  return r;
}

}  // namespace vesk::net::testing
