/*
 * Keeps per-block state for client addresses, where a block is an address cut to a configured
 * prefix: offence counts and penalties in one part, counts of concurrent startups and attempts in
 * another. Offend counts offences for a block and, at the threshold, starts a penalty whose length
 * doubles with each earlier one up to a maximum. Penalty ends and forget times sit in two
 * time-ordered sets, so Sweep, run at the time NextSweep gives, handles them earliest first.
 * table_, ends_ and forgets_ must stay in step, which Reschedule and Drop keep. Take and Release
 * pair up per connection stage.
 */
#include "host/net/source_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vesk::net {

namespace {

// Zeroes every bit past prefix, so addresses in one block compare equal: with prefix 20, bytes 0
// and 1 stay, byte 2 is masked with 0xF0 (0xFF00 >> 4, truncated to a byte), and byte 3 and all
// later bytes become 0. Bytes past an IPv4 address's four are zeroed too, and a prefix longer than
// the family allows is clamped.
Source Cut(Source s, unsigned prefix) {
  const unsigned bits = s.family == AF_INET ? 32 : 128;
  prefix = std::min(prefix, bits);
  s.prefix = prefix;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned from = i * 8;
    if (from >= prefix) {
      s.bytes[i] = 0;
    } else if (prefix - from < 8) {
      s.bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> (prefix - from));
    }
  }
  return s;
}

}  // namespace

std::string Source::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

// The block must itself be cut to its prefix, as ParseBlock leaves it, for the byte comparison to
// match.
bool Source::Contains(const Source& address) const {
  return address.family == family && Cut(address, prefix).bytes == bytes;
}

std::optional<Source> AddressOf(const sockaddr* sa, socklen_t length) {
  Source s;
  if (sa->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(s.bytes.data(), &in->sin_addr, 4);
    return s;
  }
  if (sa->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 peer seen through an IPv6 socket keeps only its last four bytes and is returned as
    // the plain IPv4 branch returns.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      std::memcpy(s.bytes.data(), in6->sin6_addr.s6_addr + 12, 4);
      return s;
    }
    s.family = AF_INET6;
    s.prefix = 128;
    std::memcpy(s.bytes.data(), &in6->sin6_addr, 16);
    return s;
  }
  // Other families, or a length too short for the address, give nothing.
  return std::nullopt;
}

Source BlockOf(const Source& address, unsigned ipv4Prefix, unsigned ipv6Prefix) {
  return Cut(address, address.family == AF_INET ? ipv4Prefix : ipv6Prefix);
}

bool ParseBlock(std::string_view text, Source* out, std::string* error) {
  const auto slash = text.find('/');
  const std::string address(text.substr(0, slash));
  Source s;
  if (inet_pton(AF_INET, address.c_str(), s.bytes.data()) == 1) {
    s.family = AF_INET;
    s.prefix = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), s.bytes.data()) == 1) {
    s.family = AF_INET6;
    s.prefix = 128;
  } else {
    *error = "not an IPv4 or IPv6 address: \"" + address + "\"";
    return false;
  }
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    unsigned prefix = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix > s.prefix) {
      *error = "not a prefix length from 0 to " + std::to_string(s.prefix) + ": \"" + std::string(text) + "\"";
      return false;
    }
    s = Cut(s, prefix);
  }
  *out = s;
  return true;
}

// Comma-separated blocks; the list is cleared first, an empty text gives an empty list, and a
// trailing comma is refused.
bool ParseBlockList(std::string_view text, std::vector<Source>* out, std::string* error) {
  out->clear();
  while (!text.empty()) {
    const auto comma = text.find(',');
    Source s;
    if (!ParseBlock(text.substr(0, comma), &s, error)) return false;
    out->push_back(s);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) {
      *error = "a list that ends in a comma";
      return false;
    }
  }
  return true;
}

const char* OffenceName(Offence offence) {
  switch (offence) {
    case Offence::kFailedLogin: return "failed login";
    case Offence::kBadHello: return "bad hello";
    case Offence::kTimedOut: return "time-out";
    case Offence::kProtocol: return "protocol error";
    case Offence::kTls: return "TLS handshake failed";
  }
  return "?";
}

Source SourceLimits::BlockOf(const Source& address) const {
  return net::BlockOf(address, options_.ipv4Prefix, options_.ipv6Prefix);
}

bool SourceLimits::Exempt(const Source& address) const {
  return std::any_of(options_.exempt.begin(), options_.exempt.end(),
                     [&](const Source& block) { return block.Contains(address); });
}

// A penalty counts only while its pair is still in ends_ and its end is after now; Sweep removes
// the pair when it ends but leaves until in the entry.
std::optional<Deadline> SourceLimits::RefusedUntil(const Source& block, Deadline now) const {
  const auto it = table_.find(block);
  if (it == table_.end() || !ends_.count({it->second.until, block}) || it->second.until <= now) return std::nullopt;
  return it->second.until;
}

// The old pair must be erased with the old forgetAt before it changes, or a stale pair would stay
// in forgets_.
void SourceLimits::Reschedule(const Source& block, Entry& e, Deadline forgetAt) {
  forgets_.erase({e.forgetAt, block});
  e.forgetAt = forgetAt;
  forgets_.insert({e.forgetAt, block});
}

// Removes the block from all three containers, keeping them in step.
void SourceLimits::Drop(std::map<Source, Entry>::iterator it) {
  forgets_.erase({it->second.forgetAt, it->first});
  ends_.erase({it->second.until, it->first});
  table_.erase(it);
}

std::optional<PenaltyEvent> SourceLimits::Offend(const Source& address, Offence offence, Deadline now,
                                                 bool* replaced) {
  *replaced = false;
  // An offence count of 0 turns penalties off entirely.
  if (options_.offences == 0 || Exempt(address)) return std::nullopt;
  const Source block = BlockOf(address);
  auto it = table_.find(block);
  if (it == table_.end()) {
    // At capacity the block with the earliest forget time makes room, and replaced tells the
    // caller.
    if (table_.size() >= options_.maxSources) {
      if (forgets_.empty()) return std::nullopt;  // a table of size 0
      Drop(table_.find(forgets_.begin()->second));
      *replaced = true;
    }
    it = table_.emplace(block, Entry{}).first;
    it->second.forgetAt = now;
    forgets_.insert({now, block});
  }
  Entry& e = it->second;
  const bool active = ends_.count({e.until, block}) > 0;
  std::optional<PenaltyEvent> begun;
  // Offences while refused come from connections that began before: they
  // count towards the next penalty, never lengthen this one.
  if (++e.offences >= options_.offences && !active) {
    e.offences = 0;
    auto length = options_.first;
    // Doubling stops once max is reached: first 1 minute, max 10 minutes and 4 earlier penalties
    // give 1, 2, 4, 8, 16, capped to 10.
    for (unsigned i = 0; i < e.penalties && length < options_.max; ++i) length *= 2;
    length = std::min(length, options_.max);
    ++e.penalties;
    e.until = now + length;
    ends_.insert({e.until, block});
    begun = PenaltyEvent{block, length, e.penalties, offence};
  }
  // A block is forgotten the forget period after its last offence or after its penalty ends,
  // whichever is later.
  Reschedule(block, e, std::max(now, e.until) + options_.forget);
  return begun;
}

std::vector<PenaltyEvent> SourceLimits::Sweep(Deadline now) {
  std::vector<PenaltyEvent> ended;
  // Ends are handled before forgets, so a block whose penalty end and forget time both fall by
  // this now still reports its penalty count.
  while (!ends_.empty() && ends_.begin()->first <= now) {
    const Source block = ends_.begin()->second;
    ends_.erase(ends_.begin());
    const auto it = table_.find(block);
    ended.push_back(PenaltyEvent{block, {}, it == table_.end() ? 0 : it->second.penalties, Offence::kFailedLogin});
  }
  while (!forgets_.empty() && forgets_.begin()->first <= now) {
    Drop(table_.find(forgets_.begin()->second));
  }
  return ended;
}

std::optional<Deadline> SourceLimits::NextSweep() const {
  std::optional<Deadline> next;
  if (!ends_.empty()) next = ends_.begin()->first;
  if (!forgets_.empty() && (!next || forgets_.begin()->first < *next)) next = forgets_.begin()->first;
  return next;
}

// Counts are kept per block through a pointer to the field, so startups and attempts share this
// code; operator[] creates an entry, and a refusal erases it again when both counts are 0, so a
// cap of 0 leaves no empty entries. Exempt addresses are never counted.
bool SourceLimits::Take(const Source& address, unsigned Counts::*field, unsigned cap) {
  if (Exempt(address)) return true;
  Counts& c = counts_[BlockOf(address)];
  if (c.*field >= cap) {
    if (c.startups == 0 && c.attempts == 0) counts_.erase(BlockOf(address));
    return false;
  }
  ++(c.*field);
  return true;
}

// Does nothing for exempt addresses or a count already at 0, so an unmatched release cannot wrap;
// the entry goes once both counts reach 0.
void SourceLimits::Release(const Source& address, unsigned Counts::*field) {
  if (Exempt(address)) return;
  const auto it = counts_.find(BlockOf(address));
  if (it == counts_.end() || it->second.*field == 0) return;
  --(it->second.*field);
  if (it->second.startups == 0 && it->second.attempts == 0) counts_.erase(it);
}

bool SourceLimits::TakeStartup(const Source& address) { return Take(address, &Counts::startups, options_.maxStartups); }
void SourceLimits::ReleaseStartup(const Source& address) { Release(address, &Counts::startups); }
bool SourceLimits::TakeAttempt(const Source& address) { return Take(address, &Counts::attempts, options_.maxAttempts); }
void SourceLimits::ReleaseAttempt(const Source& address) { Release(address, &Counts::attempts); }

unsigned SourceLimits::Startups(const Source& address) const {
  const auto it = counts_.find(BlockOf(address));
  return it == counts_.end() ? 0 : it->second.startups;
}
unsigned SourceLimits::Attempts(const Source& address) const {
  const auto it = counts_.find(BlockOf(address));
  return it == counts_.end() ? 0 : it->second.attempts;
}

// Accepts FULL, read as START=FULL and RATE=100, or START:RATE:FULL: "10" gives {10, 100, 10},
// "10:30:60" gives {10, 30, 60}, while "10:30" and "10:30:60:5" are refused because the part count
// is wrong or text is left over.
bool ParseStartups(std::string_view text, Startups* out, std::string* error) {
  unsigned v[3] = {};
  unsigned n = 0;
  std::string_view rest = text;
  while (n < 3) {
    const auto colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v[n]);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) break;
    ++n;
    if (colon == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  Startups s;
  if (n == 1 && rest.empty()) {
    s = Startups{v[0], 100, v[0]};
  } else if (n == 3 && rest.empty()) {
    s = Startups{v[0], v[1], v[2]};
  } else {
    *error = "not START:RATE:FULL or FULL: \"" + std::string(text) + "\"";
    return false;
  }
  if (s.full == 0 || s.start > s.full || s.rate > 100) {
    *error = "START:RATE:FULL needs 0 < FULL, START <= FULL and RATE <= 100: \"" + std::string(text) + "\"";
    return false;
  }
  *out = s;
  return true;
}

// Below start nothing is dropped and at full everything is; between them the chance in percent
// rises in a line. With 10:30:60 and 35 unauthenticated, chance is 30 + 70 × 25 / 50 = 65, so a
// roll under 65 drops. When start equals full the division is never reached.
bool DropStartup(const Startups& limits, unsigned unauthenticated, double roll) {
  if (unauthenticated >= limits.full) return true;
  if (unauthenticated < limits.start) return false;
  // From rate% at start to 100% at full, in a straight line.
  const double span = static_cast<double>(limits.full - limits.start);
  const double chance =
      limits.rate + (100.0 - limits.rate) * static_cast<double>(unauthenticated - limits.start) / span;
  return roll < chance;
}

}  // namespace vesk::net
