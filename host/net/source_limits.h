// What the server host holds against a source: the connections and attempts
// it may have at once, and the penalty its failures earn it.
//
// A source is the network block a connection comes from (an IPv4 address by
// default, an IPv6 /64), so that one machine's many addresses count as one.
// Sources on the exempt list (gateways that carry many users' logins) are
// never penalised and never capped; only the server's own totals bound them.
//
// Penalties. Each failed login, refused hello, time-out and protocol error is
// an offence of its source. The `offences`-th offence since the source's last
// penalty starts a penalty: for its length no new connection of the source is
// served (each is closed as it is accepted, before TLS) and no new attempt
// starts on one it holds. The first penalty lasts `first`; each one after it
// twice the one before, up to `max`. Offences made while refused (by
// connections that were already open) never lengthen the penalty; they count
// towards the next one, which so begins at the first offence after. A source is forgotten (its offences and
// its count of penalties) once it has been quiet for `forget` after its last
// offence and its penalty, if any, has ended.
//
// The table of sources holds at most `maxSources` entries. When it is full, a
// new source replaces the entry that would be forgotten first (the quietest,
// whose penalty ends soonest). So an attacker with more addresses than the
// table holds can shorten the records of others, but can never make the server
// refuse a source that did nothing; each replacement is counted and logged.
//
// Not thread-safe: the server calls it under its own lock.
#pragma once
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/net/stream.h"

namespace vesk::net {

// An address, or a block of them: the family, the address bytes (4 or 16
// used) with the bits past the prefix cleared, the prefix length.
struct Source {
  int family = AF_INET;
  std::array<std::uint8_t, 16> bytes{};
  unsigned prefix = 32;

  auto operator<=>(const Source&) const = default;
  // "192.0.2.7/32", "2001:db8::/64".
  std::string Text() const;
  // Whether an address (a Source with a full prefix) lies in this block.
  bool Contains(const Source& address) const;
};

// The address of a socket address, as a full-length Source; nullopt for a
// family other than IPv4 and IPv6. An IPv4 address mapped into IPv6 is IPv4.
std::optional<Source> AddressOf(const sockaddr* sa, socklen_t length);
// The address cut to its block.
Source BlockOf(const Source& address, unsigned ipv4Prefix, unsigned ipv6Prefix);
// "ADDR" or "ADDR/PREFIX" (IPv4 or IPv6); false with *error.
bool ParseBlock(std::string_view text, Source* out, std::string* error);
// A comma-separated list of blocks; an empty text is an empty list.
bool ParseBlockList(std::string_view text, std::vector<Source>* out, std::string* error);

enum class Offence { kFailedLogin, kBadHello, kTimedOut, kProtocol, kTls };
const char* OffenceName(Offence offence);

struct SourceLimitOptions {
  unsigned ipv4Prefix = 32;
  unsigned ipv6Prefix = 64;
  std::vector<Source> exempt;
  // Connections of one source that have not yet sent a whole first hello.
  unsigned maxStartups = 8;
  // Attempts of one source running (past their hello) at once.
  unsigned maxAttempts = 8;
  // 0: no penalties.
  unsigned offences = 5;
  std::chrono::milliseconds first{5000};
  std::chrono::milliseconds max{600000};
  std::chrono::milliseconds forget{600000};
  std::size_t maxSources = 65536;
};

// A penalty begun or ended, for the log.
struct PenaltyEvent {
  Source source;
  std::chrono::milliseconds length{0};  // begun: how long it lasts
  unsigned penalties = 0;               // of this source, this one included
  Offence offence = Offence::kFailedLogin;  // begun: the offence that earned it
};

class SourceLimits {
 public:
  explicit SourceLimits(SourceLimitOptions options) : options_(std::move(options)) {}

  const SourceLimitOptions& options() const { return options_; }
  Source BlockOf(const Source& address) const;
  bool Exempt(const Source& address) const;

  // Whether the block is refused until a time after now.
  std::optional<Deadline> RefusedUntil(const Source& block, Deadline now) const;

  // Records one offence of the address's block; the penalty it starts, if any.
  // *replaced is set when the table was full and a source was dropped for it.
  std::optional<PenaltyEvent> Offend(const Source& address, Offence offence, Deadline now, bool* replaced);

  // Penalties that ended by now (each reported once), and sources forgotten.
  std::vector<PenaltyEvent> Sweep(Deadline now);
  // When Sweep next has something to do (a penalty ends or a source is forgotten).
  std::optional<Deadline> NextSweep() const;

  // Per-source counts: a connection before its first hello, an attempt
  // running. Take fails when the block is at its cap (never for the exempt).
  bool TakeStartup(const Source& address);
  void ReleaseStartup(const Source& address);
  bool TakeAttempt(const Source& address);
  void ReleaseAttempt(const Source& address);
  unsigned Startups(const Source& address) const;
  unsigned Attempts(const Source& address) const;

  std::size_t sources() const { return table_.size(); }
  std::size_t penalised() const { return ends_.size(); }

 private:
  struct Entry {
    unsigned offences = 0;   // since the last penalty
    unsigned penalties = 0;  // begun in all, while remembered
    Deadline until{};        // the penalty's end; active while in ends_
    Deadline forgetAt{};
  };
  struct Counts {
    unsigned startups = 0;
    unsigned attempts = 0;
  };
  void Reschedule(const Source& block, Entry& e, Deadline forgetAt);
  void Drop(std::map<Source, Entry>::iterator it);
  bool Take(const Source& address, unsigned Counts::*field, unsigned cap);
  void Release(const Source& address, unsigned Counts::*field);

  SourceLimitOptions options_;
  std::map<Source, Entry> table_;
  std::set<std::pair<Deadline, Source>> forgets_;  // every entry, by forgetAt
  std::set<std::pair<Deadline, Source>> ends_;     // entries under a penalty, by its end
  std::map<Source, Counts> counts_;                // only blocks with a count above 0
};

// sshd's MaxStartups: below `start` connections before their first hello,
// every new one is served; from `start` to `full`, each is dropped with a
// chance that rises from rate% to 100%; from `full`, every one is dropped.
struct Startups {
  unsigned start = 1000;
  unsigned rate = 30;
  unsigned full = 2000;
};
// "START:RATE:FULL" or "FULL"; false with *error.
bool ParseStartups(std::string_view text, Startups* out, std::string* error);
// Whether a new connection, with `unauthenticated` others before their first
// hello, is dropped; `roll` is uniform in [0, 100).
bool DropStartup(const Startups& limits, unsigned unauthenticated, double roll);

}  // namespace vesk::net
