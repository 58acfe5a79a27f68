// Connections to the directory servers: made, bound and verified here, kept in
// a small pool that the attempt threads share, one caller per connection at a
// time.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

typedef struct ldap LDAP;

namespace vesk::directory::ldap {

// Text that is wiped when it goes (the service account's password).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { Wipe(); }
  const std::string& text() const { return text_; }
  std::string& mutableText() { return text_; }

 private:
  void Wipe();
  std::string text_;
};

struct ConnectionSettings {
  std::vector<std::string> urls;  // tried in this order for every new connection
  std::string bindDn;             // empty: SASL EXTERNAL (ldapi:// only)
  SecretText password;
  std::string ca;                 // verifies ldaps:// and StartTLS on ldap://
  int connectTimeoutSeconds = 5;
  int operationTimeoutSeconds = 10;
};

// The URLs of a location (separated by spaces or commas), each checked: an
// ldap://, ldaps:// or ldapi:// URL naming a server and nothing more, and no
// ldap:// to another machine without a CA (it would carry the password in
// clear). Empty with *error when one is not.
std::vector<std::string> ParseLocation(const std::string& location, bool haveCa, std::string* error);

// How an LDAP operation ended, for the store.
struct Outcome {
  int code = 0;         // LDAP result code (0 success; negative: client side)
  std::string message;  // for people; empty on success
  bool ok() const { return code == 0; }
  // No server could be reached, or the one in use stopped answering.
  bool unavailable() const;
};

class Pool {
 public:
  Pool(ConnectionSettings settings, unsigned size);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs op on a pooled connection; op returns how its last call ended. When
  // the connection turns out to be broken (the server went away since it was
  // made), it is dropped and op runs once more on a new one, so a restarted
  // server is used again at once. op must be safe to run twice.
  Outcome Run(const std::function<Outcome(LDAP*)>& op);

 private:
  Outcome Connect(LDAP** out);
  Outcome ConnectTo(const std::string& url, LDAP** out);
  void Release(LDAP* ld, bool broken);

  const ConnectionSettings settings_;
  const unsigned size_;
  std::mutex mutex_;
  std::condition_variable slotFree_;
  std::vector<LDAP*> idle_;
  unsigned open_ = 0;  // idle and in use
};

// The outcome of a finished call on ld: code with the server's diagnostic.
Outcome OutcomeOf(LDAP* ld, int code, const std::string& what);

}  // namespace vesk::directory::ldap
