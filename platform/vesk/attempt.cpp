// The attempt: its handles in the host's table, its record as the test sets it,
// and what the test reads back afterwards.
#include <cstring>
#include <unordered_map>

#include "method/status.h"
#include "platform/vesk/state.h"

namespace vesk {

// ---- Handle table ------------------------------------------------------------------

namespace {

// Maps every live handle to its attempt's state and to the side it plays, with all access under
// mu. A slot holds a weak pointer, so the table never keeps a state alive; LookUp yields null once
// the state is gone.
struct HandleTable {
  std::mutex mu;
  // Starts away from 0 and small numbers, so a module that passes a stray
  // small integer as a handle is refused instead of finding an attempt.
  std::uint32_t next = 0x5A170001u;
  struct Slot {
    std::weak_ptr<Attempt::State> state;
    Side side;
  };
  std::unordered_map<std::uint32_t, Slot> slots;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: modules may call during exit
  return *table;
}

// Per-thread, non-owning pointers: the attempt a ThreadScope made current and the sink for
// captured warnings. Each thread starts with neither, and whoever sets one must keep it alive
// while it is set.
thread_local Attempt::State* tls_attempt = nullptr;
thread_local std::vector<std::string>* tls_capture = nullptr;

}  // namespace

// Takes the next counter value, skipping 0, 0xFFFFFFFF and any handle still registered, so a
// wrapped counter never hands out a live handle twice. Example: with next at 0xFFFFFFFF, that
// value is skipped, the counter wraps to 0, which is skipped too, and 1 is returned.
mafHandle RegisterHandle(const std::shared_ptr<Attempt::State>& state, Side side) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::uint32_t h;
  do {
    h = t.next++;
  } while (h == 0 || h == 0xFFFFFFFFu || t.slots.count(h) != 0);
  t.slots[h] = HandleTable::Slot{state, side};
  return h;
}

// An unknown handle is ignored, since erasing an absent key removes nothing. From then on LookUp
// refuses this handle.
void RetireHandle(mafHandle handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.slots.erase(handle);
}

// Returns null both for an unknown handle and for one whose state has been destroyed. side is
// written whenever the handle is in the table, even when the state has expired.
std::shared_ptr<Attempt::State> LookUp(mafHandle handle, Side* side) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.slots.find(handle);
  if (it == t.slots.end()) return nullptr;
  if (side) *side = it->second.side;
  return it->second.state.lock();
}

Attempt::State* CurrentAttempt() { return tls_attempt; }
void SetCurrentAttempt(Attempt::State* state) { tls_attempt = state; }
void SetWarningCapture(std::vector<std::string>* sink) { tls_capture = sink; }
std::vector<std::string>* WarningCapture() { return tls_capture; }

// Built on first call and never destroyed, like the handle table.
const std::shared_ptr<Account>& GlobalAccount() {
  static auto* account = new std::shared_ptr<Account>(std::make_shared<Account>());
  return *account;
}

// Copies a zero-terminated UTF-16 name out of module memory. A null pointer means no name: out is
// reset and the call succeeds. At most kMaxNameUnits units are read; with no terminator among
// them, false is returned and out is left untouched.
bool ReadName(const std::uint16_t* name, std::optional<std::u16string>* out) {
  if (name == nullptr) {
    out->reset();
    return true;
  }
  std::u16string s;
  // Unit by unit through memcpy: the module's pointer need not be aligned.
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  for (std::size_t i = 0; i < kMaxNameUnits; ++i) {
    std::uint16_t u;
    std::memcpy(&u, p + 2 * i, 2);
    if (u == 0) {
      *out = std::move(s);
      return true;
    }
    s.push_back(static_cast<char16_t>(u));
  }
  return false;
}

// ---- State ---------------------------------------------------------------------------

std::int32_t Attempt::State::CountCall(Call call, Side side) {
  // The count is raised before the check, so a call that is made to fail still counts, and nth is
  // 1-based. A failure tied to a side fires on that side's nth call, while one without a side
  // fires when both sides' counts together reach nth. Example: the client has read once and the
  // server then makes its second read, giving a total of 3, so a side-less failure with nth 3
  // fires on the server. The first matching failure in arming order wins; 0 means the call
  // proceeds.
  const int c = static_cast<int>(call);
  const std::uint32_t mine = ++calls[c][Index(side)];
  const std::uint32_t both = calls[c][0] + calls[c][1];
  for (const Failure& f : failures[c]) {
    if (f.side ? (*f.side == side && f.nth == mine) : f.nth == both) return f.status;
  }
  return 0;
}

// An entry with the same kind and name, two absent names counting as equal, is replaced in place.
// The last setting wins and lookup order stays that of first insertion.
void Attempt::State::PutEntry(AttributeEntry entry) {
  for (AttributeEntry& e : attributes) {
    if (e.kind == entry.kind && e.name == entry.name) {
      e = std::move(entry);
      return;
    }
  }
  attributes.push_back(std::move(entry));
}

// An exact name match is returned at once. Otherwise the last unnamed entry of the kind serves as
// the fallback, whatever name was asked for, and a query without a name only ever finds an unnamed
// entry. Absent entries are returned as well, so callers must check present.
const AttributeEntry* Attempt::State::FindEntry(std::uint32_t kind, const std::optional<std::u16string>& name) const {
  const AttributeEntry* any = nullptr;
  for (const AttributeEntry& e : attributes) {
    if (e.kind != kind) continue;
    if (!e.name) {
      any = &e;
    } else if (name && *e.name == *name) {
      return &e;
    }
  }
  return any;
}

// Caller holds mu. It notifies all waiters because the reads of both sides and the peers all wait
// on the same cv.
void Attempt::State::EndLocked(Side side) {
  ended[Index(side)] = true;
  cv.notify_all();
}

// ---- Attempt ---------------------------------------------------------------------------

Attempt::Attempt() : state_(std::make_shared<State>()) {
  state_->password_status = wistra::kStatusNoSuchValue;
  state_->galt_status = wistra::kStatusNoHash;
  // The handles are registered only after the defaults are set. Slot 0 holds the client handle and
  // slot 1 the server handle.
  state_->handles[0] = RegisterHandle(state_, Side::kClient);
  state_->handles[1] = RegisterHandle(state_, Side::kServer);
}

// A moved-from Attempt has no state and does nothing here. Aborting first wakes any reader blocked
// on this attempt; retiring the handles then makes the module's later calls fail with a bad
// handle. The state itself lives on while a Peer or a call in flight still holds it.
Attempt::~Attempt() {
  if (!state_) return;
  Abort();
  RetireHandle(state_->handles[0]);
  RetireHandle(state_->handles[1]);
}

Attempt::Attempt(Attempt&& other) noexcept = default;
// Before taking over, the state this object already held is ended and unregistered as the
// destructor would do it. Self-assignment changes nothing, and the source is left empty.
Attempt& Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    if (state_) {
      Abort();
      RetireHandle(state_->handles[0]);
      RetireHandle(state_->handles[1]);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

// state_ is used unchecked, so this must not be called on a moved-from Attempt.
mafHandle Attempt::Handle(Side side) const { return state_->handles[Index(side)]; }

Side Other(Side side) { return side == Side::kClient ? Side::kServer : Side::kClient; }

// Strict UTF-8 decoding. It refuses bad lead bytes, truncated sequences, bad continuation bytes,
// overlong forms, surrogates and values above 0x10FFFF, and writes out only on success. Example:
// C3 A9 gives lead 3 with n=2, then (3<<6)|0x29 = 0xE9, which is at least 0x80 and so accepted; C0
// 80 decodes to 0, below 0x80, and is refused.
bool CodePointsFromUtf8(std::string_view in, std::u32string* out) {
  std::u32string s;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    std::uint32_t cp;
    std::size_t n;
    if (b0 < 0x80) {
      cp = b0, n = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, n = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, n = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07, n = 4;
    } else {
      return false;
    }
    if (in.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    s.push_back(cp);
    i += n;
  }
  *out = std::move(s);
  return true;
}

namespace {
// Any code point that would need a surrogate pair fails the whole string, so every accepted
// character becomes exactly one unit.
bool Ucs2FromUtf8(std::string_view in, std::u16string* out) {
  std::u32string cps;
  if (!CodePointsFromUtf8(in, &cps)) return false;
  std::u16string s;
  for (char32_t cp : cps) {
    if (cp > 0xFFFF) return false;  // beyond UCS-2
    s.push_back(static_cast<char16_t>(cp));
  }
  *out = std::move(s);
  return true;
}
}  // namespace

// The failure is ignored: invalid or beyond-BMP input yields an empty string, which looks the same
// as empty input.
std::u16string Utf16(std::string_view utf8) {
  std::u16string s;
  Ucs2FromUtf8(utf8, &s);
  return s;
}

// On invalid input the stored password is left untouched and false is returned.
bool Attempt::SetPasswordValue(std::string_view utf8, std::uint32_t flags) {
  std::u16string units;
  if (!Ucs2FromUtf8(utf8, &units)) return false;
  SetPasswordValueUnits(std::move(units), flags);
  return true;
}

// password_status is left as it was and only the value and its flags change.
void Attempt::SetPasswordValueUnits(std::u16string units, std::uint32_t flags) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->password_present = true;
  state_->password = std::move(units);
  state_->password_flags = flags;
}

// The old units are cleared so no earlier value lingers behind the absent one.
void Attempt::SetPasswordValueAbsent(std::int32_t status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->password_present = false;
  state_->password.clear();
  state_->password_flags = 0;
  state_->password_status = status;
}

void Attempt::SetAttribute(std::uint32_t kind, std::optional<std::u16string> name,
                           std::span<const std::uint8_t> value) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->PutEntry(AttributeEntry{kind, std::move(name), true, Bytes(value.begin(), value.end()), 0});
}

// An absent entry under a name also stops lookups of that name from falling back to an unnamed
// entry of the kind.
void Attempt::SetAttributeAbsent(std::uint32_t kind, std::optional<std::u16string> name, std::int32_t status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->PutEntry(AttributeEntry{kind, std::move(name), false, {}, status});
}

void Attempt::SetPasswordHash(std::span<const std::uint8_t> value) {
  SetAttribute(kKindPasswordHash, std::u16string(kNamePasswordHash), value);
}
void Attempt::SetPasswordHashAbsent(std::int32_t status) {
  SetAttributeAbsent(kKindPasswordHash, std::u16string(kNamePasswordHash), status);
}
void Attempt::SetPasswordFlags(std::uint32_t kind, std::uint32_t word) {
  SetAttribute(kind, std::u16string(kNamePasswordFlags), Le32(word));
}
void Attempt::SetPasswordFlagsAbsent(std::uint32_t kind, std::int32_t status) {
  SetAttributeAbsent(kind, std::u16string(kNamePasswordFlags), status);
}
// These entries carry no name, so they answer lookups of their kind under any name that has no
// entry of its own.
void Attempt::SetTypedPassword(std::span<const std::uint8_t> bytes) { SetAttribute(kKindTypedPassword, std::nullopt, bytes); }
void Attempt::SetTypedPasswordAbsent(std::int32_t status) {
  SetAttributeAbsent(kKindTypedPassword, std::nullopt, status);
}
void Attempt::SetTypedType(std::uint32_t type, std::uint32_t second_word) {
  SetAttribute(kKindTypedType, std::nullopt, Le32s({type, second_word}));
}
// Takes the bytes as they are, so a test can store a value of any length.
void Attempt::SetTypedTypeRaw(std::span<const std::uint8_t> bytes) { SetAttribute(kKindTypedType, std::nullopt, bytes); }
void Attempt::SetTypedTypeAbsent(std::int32_t status) { SetAttributeAbsent(kKindTypedType, std::nullopt, status); }

// The salt is fixed at 4 bytes by its type, while the hash may have any length. galt_status is
// left as it was.
void Attempt::SetGaltHash(std::span<const std::uint8_t> hash, std::span<const std::uint8_t, 4> salt) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->galt_present = true;
  state_->galt_hash.assign(hash.begin(), hash.end());
  std::memcpy(state_->galt_salt, salt.data(), 4);
}

// The hash is cleared but the previous salt stays.
void Attempt::SetGaltHashAbsent(std::int32_t status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->galt_present = false;
  state_->galt_hash.clear();
  state_->galt_status = status;
}

std::optional<std::u16string> Attempt::PasswordValue() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->password_present) return std::nullopt;
  return state_->password;
}

std::uint32_t Attempt::PasswordValueFlags() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->password_flags;
}

// Null both when nothing matches and when the match is marked absent; an absent entry's status is
// not reported here.
std::optional<Bytes> Attempt::Attribute(std::uint32_t kind, std::optional<std::u16string> name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  const AttributeEntry* e = state_->FindEntry(kind, name);
  if (!e || !e->present) return std::nullopt;
  return e->value;
}

std::vector<PutAttributeCall> Attempt::PutAttributeCalls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->put_calls;
}

std::vector<SetPasswordCall> Attempt::SetPasswordCalls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->set_password_calls;
}

// Failures accumulate, and CountCall applies the first that matches each call.
void Attempt::FailCall(Call call, std::uint32_t nth, std::int32_t status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->failures[static_cast<int>(call)].push_back(Failure{std::nullopt, nth, status});
}

void Attempt::FailCall(Call call, Side side, std::uint32_t nth, std::int32_t status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->failures[static_cast<int>(call)].push_back(Failure{side, nth, status});
}

// Applies only to a read that succeeds: the module is then told this length instead of the number
// of bytes actually copied.
void Attempt::MisreportReadLength(Call call, Side side, std::uint32_t nth, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->length_misreports.push_back(LengthMisreport{call, side, nth, length});
}

// This is set under the account's own mutex, since the account has its own lock.
void Attempt::FailMalloc(std::uint32_t nth) {
  std::lock_guard<std::mutex> lock(state_->account->mu);
  state_->account->fail_nth = nth;
}

void Attempt::SetTraceEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->trace_enabled = enabled;
}

void Attempt::EndSide(Side side) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->EndLocked(side);
}

// Ending both sides wakes every blocked read and every peer wait on this attempt.
void Attempt::Abort() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->EndLocked(Side::kClient);
  state_->EndLocked(Side::kServer);
}

std::uint32_t Attempt::CallCount(Call call, Side side) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls[static_cast<int>(call)][Index(side)];
}

std::vector<std::int32_t> Attempt::EndOutcomes(Side side) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->ends[Index(side)];
}

std::vector<Message> Attempt::Transcript() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->transcript;
}

// Returns the messages queued for side and not yet read, oldest first, as copies.
std::vector<Message> Attempt::Unread(Side side) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  const auto& q = state_->queue[Index(side)];
  return std::vector<Message>(q.begin(), q.end());
}

std::vector<TraceLine> Attempt::Trace() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->trace;
}

std::vector<std::string> Attempt::TraceLines(Side side) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> lines;
  for (const TraceLine& l : state_->trace) {
    if (l.side == side) lines.push_back(l.text);
  }
  return lines;
}

std::vector<std::string> Attempt::ErrWarnLines() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err_warn;
}

Allocations Attempt::Allocs() const {
  std::lock_guard<std::mutex> lock(state_->account->mu);
  return Allocations{state_->account->calls, state_->account->outstanding, state_->account->outstanding_bytes};
}

// secrets and freed_holding grow together, so the returned index addresses both; pass it to
// FreedHolding.
int Attempt::WatchSecret(std::span<const std::uint8_t> secret) {
  std::lock_guard<std::mutex> lock(state_->account->mu);
  state_->account->secrets.emplace_back(secret.begin(), secret.end());
  state_->account->freed_holding.emplace_back();
  return static_cast<int>(state_->account->secrets.size() - 1);
}

// An unknown id gives an empty list, the same as a watched secret that nothing has recorded.
std::vector<std::uint32_t> Attempt::FreedHolding(int id) const {
  std::lock_guard<std::mutex> lock(state_->account->mu);
  if (id < 0 || static_cast<std::size_t>(id) >= state_->account->freed_holding.size()) return {};
  return state_->account->freed_holding[static_cast<std::size_t>(id)];
}

// The Peer shares the state, so it stays valid even after this Attempt is gone.
Peer Attempt::Play(Side side) { return Peer(state_, side); }

// Saves the thread's current attempt and restores it on destruction, so scopes nest. Only a raw
// pointer is kept, so the attempt must outlive the scope.
Attempt::ThreadScope::ThreadScope(const Attempt& attempt) : previous_(CurrentAttempt()) {
  SetCurrentAttempt(attempt.state().get());
}
Attempt::ThreadScope::~ThreadScope() { SetCurrentAttempt(static_cast<Attempt::State*>(previous_)); }

}  // namespace vesk
