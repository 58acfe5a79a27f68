// A login through the first of several server hosts that runs it: a host
// that cannot be reached within the connect time-out, that answers "busy" or
// "directory unavailable", or that breaks off before its end frame is passed
// over for the next. The host that answered after others were passed over is
// remembered in a small state file, so that the next short-lived process
// (login, su) asks it first rather than wait on a dead host again; the memory
// lapses after kRememberFor, when the configured order is tried again.
//
//   FailoverClient client(config, *connector);
//   FailoverLogin r = client.Login(entry, "alice", input, false);
//   if (!r.answered) ... no server host could run it (r.passedOver says why);
//   else if (r.login.success) ... the user is in.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/net/client_config.h"
#include "host/net/client.h"

namespace vesk::net {

inline constexpr std::chrono::seconds kRememberFor{600};

struct PassedOver {
  std::string server;  // HOST:PORT
  std::string why;     // for the log
};

struct FailoverLogin {
  // A server host ran the attempt to its end (login holds its verdict).
  bool answered = false;
  // The user name cannot be sent at all (not UTF-8, too long): no server host
  // was asked, and no user of that name can exist.
  bool badName = false;
  std::string server;  // the host that answered
  RemoteLogin login;
  std::vector<PassedOver> passedOver;
  // Not answered, but the last host tried was reached: `server` and `login`
  // hold what it said (a refusal, where the exchange broke off).
  bool lastReached = false;
};

class FailoverClient {
 public:
  // config and connector must outlive this. note, when given, hears what a
  // person debugging would want (the state file that could not be written).
  FailoverClient(const ClientConfig& config, Connector& connector,
                 std::function<void(const std::string&)> note = nullptr)
      : config_(config), connector_(connector), note_(std::move(note)) {}

  FailoverLogin Login(Entry clientEntry, const std::string& user, const ClientInput& input, bool trace);

  // The order the next login will try the configured hosts in.
  std::vector<std::string> Order() const;

 private:
  std::optional<std::size_t> Remembered() const;
  void Remember(const std::string& server) const;
  void Forget() const;
  void Note(const std::string& text) const {
    if (note_) note_(text);
  }

  const ClientConfig& config_;
  Connector& connector_;
  std::function<void(const std::string&)> note_;
};

}  // namespace vesk::net
