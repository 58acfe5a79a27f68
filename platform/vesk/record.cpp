// The user's record as the modules reach it: attributes by kind and name, the
// password value, the Galt hash. Every value follows one length rule: capacity
// in, length out; no buffer asks for the length; a value longer than the
// capacity is refused with kStatusMafValueTooLong and its length, and nothing
// is written.
#include <cstring>

#include "method/status.h"
#include "platform/vesk/late.h"
#include "platform/vesk/state.h"

using vesk::Call;
using vesk::Side;
using wistra::kStatusMafBadArgument;
using wistra::kStatusMafBadHandle;
using wistra::kStatusMafValueTooLong;

namespace {

// Hands a write to the attempt's store hook, if it has one, with the attempt's
// lock released for the hook's duration: 0 when it may go into the record.
std::int32_t Persist(vesk::Attempt::State* s, std::unique_lock<std::mutex>& lock, const vesk::StoreRequest& request) {
  // The hook is copied under the lock, so it stays alive while the lock is released, even if
  // SetStoreHook replaces it meanwhile.
  const std::shared_ptr<const vesk::StoreHook> hook = s->store_hook;
  if (!hook || !*hook) return 0;
  // The lock is released so that a slow hook, or one that calls back into this attempt, neither
  // blocks other calls nor deadlocks on mu.
  lock.unlock();
  const std::int32_t status = (*hook)(request);
  // Relocked because the caller goes on to change the record. Other calls may have run while the
  // hook held no lock.
  lock.lock();
  return status;
}

}  // namespace

namespace vesk {

void Attempt::SetStoreHook(StoreHook hook) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The hook is held as a shared pointer to const, so a copy taken by Persist survives this
  // replacement.
  state_->store_hook = std::make_shared<const StoreHook>(std::move(hook));
}

}  // namespace vesk

extern "C" {

__attribute__((visibility("default"))) std::int32_t MAF_GetAttribute(mafHandle handle, std::uint32_t kind,
                                                                      const std::uint16_t* name, std::uint32_t* length,
                                                                      void* buffer) {
  Side side;
  auto s = vesk::LookUp(handle, &side);
  if (!s) return kStatusMafBadHandle;
  std::lock_guard<std::mutex> lock(s->mu);
  // The call is counted before its arguments are checked, so an injected failure wins over a bad
  // argument.
  if (std::int32_t st = s->CountCall(Call::kGetAttribute, side)) return st;
  std::optional<std::u16string> n;
  if (length == nullptr || !vesk::ReadName(name, &n)) return kStatusMafBadArgument;
  const vesk::AttributeEntry* e = s->FindEntry(kind, n);
  if (e == nullptr) return wistra::kStatusNoSuchAttribute;
  // An absent entry returns the status it was given and leaves *length unchanged.
  if (!e->present) return e->status;
  const auto size = static_cast<std::uint32_t>(e->value.size());
  if (buffer != nullptr) {
    // Capacity in, length out: for a 7-byte value and a capacity of 6, *length becomes 7,
    // kStatusMafValueTooLong is returned, and the buffer is not touched.
    if (size > *length) {
      *length = size;
      return kStatusMafValueTooLong;
    }
    // An empty value copies nothing but still reports a length of 0.
    if (size != 0) std::memcpy(buffer, e->value.data(), size);
  }
  *length = size;
  return 0;
}

__attribute__((visibility("default"))) std::int32_t MAF_PutAttribute(mafHandle handle, std::uint32_t kind,
                                                                      const std::uint16_t* name, std::uint32_t length,
                                                                      const void* value) {
  Side side;
  auto s = vesk::LookUp(handle, &side);
  if (!s) return kStatusMafBadHandle;
  std::unique_lock<std::mutex> lock(s->mu);
  vesk::PutAttributeCall call;
  call.kind = kind;
  // An injected failure is kept as the status but does not end the call, so the call is still
  // recorded below.
  call.status = s->CountCall(Call::kPutAttribute, side);
  const bool name_ok = vesk::ReadName(name, &call.name);
  // A bad argument is reported only when no injected status is already set.
  if (call.status == 0 && (!name_ok || (length != 0 && value == nullptr))) call.status = kStatusMafBadArgument;
  // The value is copied even when the call will fail, so put_calls shows what the module passed.
  if (name_ok && value != nullptr && length != 0) {
    const auto* p = static_cast<const std::uint8_t*>(value);
    call.value.assign(p, p + length);
  }
  if (call.status == 0) {
    vesk::StoreRequest request;
    request.what = vesk::StoreRequest::What::kAttribute;
    request.kind = kind;
    request.name = call.name;
    request.value = call.value;
    // Only a call that passed every check reaches the store, so refused calls never reach the
    // hook.
    call.status = Persist(s.get(), lock, request);
  }
  // The record changes only after the store accepts the write; PutEntry replaces any entry with
  // the same kind and name.
  if (call.status == 0) s->PutEntry(vesk::AttributeEntry{kind, call.name, true, call.value, 0});
  const std::int32_t status = call.status;
  // Every call is logged here, failed or not, with its final status.
  s->put_calls.push_back(std::move(call));
  return status;
}

// ---- The late-bound record calls (reached through libvesk_late_*.so) --------------

__attribute__((visibility("default"))) std::int32_t vesk_host_GetPassword(mafHandle handle, std::uint32_t* length,
                                                                           std::uint16_t* buffer, std::uint32_t* flags,
                                                                           std::uint32_t, std::uint32_t) {
  Side side;
  auto s = vesk::LookUp(handle, &side);
  if (!s) return kStatusMafBadHandle;
  std::lock_guard<std::mutex> lock(s->mu);
  if (std::int32_t st = s->CountCall(Call::kGetPassword, side)) return st;
  if (!s->password_present) return s->password_status;
  // A buffer without a length is refused. A length alone, or neither, is accepted.
  if (buffer != nullptr && length == nullptr) return kStatusMafBadArgument;
  // For "pé€", three units plus the terminator give 4.
  const auto units = static_cast<std::uint32_t>(s->password.size() + 1);  // with the terminator
  if (buffer != nullptr) {
    if (units > *length) {
      *length = units;
      return kStatusMafValueTooLong;
    }
    // Unit by unit through memcpy: the module's buffer need not be aligned.
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < s->password.size(); ++i) {
      const auto u = static_cast<std::uint16_t>(s->password[i]);
      std::memcpy(out + 2 * i, &u, 2);
    }
    const std::uint16_t zero = 0;
    std::memcpy(out + 2 * s->password.size(), &zero, 2);
  }
  // A call with no buffer only reports the length, the same count a filled buffer gets.
  if (length != nullptr) *length = units;
  // Flags are reported only on success, never with a refused length.
  if (flags != nullptr) *flags = s->password_flags;
  return 0;
}

__attribute__((visibility("default"))) std::int32_t vesk_host_SetPassword(mafHandle handle, std::uint32_t units,
                                                                           const std::uint16_t* text,
                                                                           std::uint32_t flags) {
  Side side;
  auto s = vesk::LookUp(handle, &side);
  if (!s) return kStatusMafBadHandle;
  std::unique_lock<std::mutex> lock(s->mu);
  vesk::SetPasswordCall call;
  call.flags = flags;
  call.status = s->CountCall(Call::kSetPassword, side);
  // Bounded so that a wild count cannot walk the process: no password value
  // of the framework comes near it.
  constexpr std::uint32_t kMaxUnits = 1u << 16;
  // A count of 0 or more than 65536 units is refused before any unit is read.
  if (call.status == 0 && (text == nullptr || units == 0 || units > kMaxUnits)) call.status = kStatusMafBadArgument;
  // The units are copied even under an injected failure, so set_password_calls keeps the raw text.
  if (text != nullptr && units != 0 && units <= kMaxUnits) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (std::uint32_t i = 0; i < units; ++i) {
      std::uint16_t u;
      std::memcpy(&u, p + 2 * i, 2);
      call.units.push_back(static_cast<char16_t>(u));
    }
  }
  // The value is the text up to its first terminator within the count.
  std::u16string value = call.units.substr(0, call.units.find(u'\0'));
  if (call.status == 0) {
    vesk::StoreRequest request;
    request.what = vesk::StoreRequest::What::kPasswordValue;
    request.password = value;
    request.flags = flags;
    call.status = Persist(s.get(), lock, request);
  }
  // The value, its flags and its presence change together, and only once the store has accepted
  // the write.
  if (call.status == 0) {
    s->password_present = true;
    s->password = std::move(value);
    s->password_flags = flags;
  }
  const std::int32_t status = call.status;
  s->set_password_calls.push_back(std::move(call));
  return status;
}

__attribute__((visibility("default"))) std::int32_t vesk_host_GetPELUPwdHash(mafHandle handle, std::uint8_t* salt,
                                                                              std::uint32_t* length,
                                                                              std::uint8_t* buffer, std::uint32_t,
                                                                              std::uint32_t) {
  Side side;
  auto s = vesk::LookUp(handle, &side);
  if (!s) return kStatusMafBadHandle;
  std::lock_guard<std::mutex> lock(s->mu);
  if (std::int32_t st = s->CountCall(Call::kGetPELUPwdHash, side)) return st;
  // An absent Galt hash returns its chosen status before the arguments are checked.
  if (!s->galt_present) return s->galt_status;
  if (buffer != nullptr && length == nullptr) return kStatusMafBadArgument;
  const auto size = static_cast<std::uint32_t>(s->galt_hash.size());
  // The hash and the length follow the same capacity rule as attributes. A refused call copies no
  // salt either.
  if (buffer != nullptr && size > *length) {
    *length = size;
    return kStatusMafValueTooLong;
  }
  if (buffer != nullptr && size != 0) std::memcpy(buffer, s->galt_hash.data(), size);
  if (length != nullptr) *length = size;
  // The salt is always 4 bytes and can be read alone, with both length and buffer null.
  if (salt != nullptr) std::memcpy(salt, s->galt_salt, 4);
  return 0;
}

}  // extern "C"
