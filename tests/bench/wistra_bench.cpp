/*
 * Times the server's password verification for each answer scheme next to the bare Nettle and
 * libxcrypt work that scheme needs, and times whole logins next to bare message round trips over
 * the same channel. MakeSchemes gives each scheme the answer a client would send and a lambda that
 * does the raw primitive work. Run registers a verify/raw pair per scheme, two facade
 * microbenchmarks, and login and bare runs at one and two threads. Collector stores nanoseconds
 * per iteration under each run's name, and PrintTable reads those keys afterwards. The facade call
 * counts each BM_Verify records in a global map are read by PrintTable, so the table can only be
 * printed after the run.
 */
#include "tests/bench/wistra_bench.h"

#include <benchmark/benchmark.h>
#include <crypt.h>
#include <unistd.h>
#include <nettle/des.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ccs/atb.h"
#include "ccs/ccs.h"
#include "platform/tarn/tarn_control.h"
#include "platform/tarn/tarn_host.h"
#include "platform/vesk/vesk.h"
#include "server/verify.h"
#include "tests/support/answers.h"
#include "tests/support/modules.h"
#include "tests/support/reference.h"

namespace wistra_bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Seven bytes, so the raw lambdas' fixed 64-byte buffers hold each concatenation: 7+16 bytes for
// salted SHA-1 and 1+7+16 bytes for CHAP.
const std::string kPassword = "Secret1";

using wistra::reference::Join;
using wistra::reference::Of;
namespace test = wistra::test;
// The raw primitives below write into arrays, as the timed work does; answers
// are built with the reference ones.
Bytes Sha1(std::span<const std::uint8_t> in) { return wistra::reference::Sha1(in); }
// One-argument calls resolve to these Bytes-returning overloads; the two-argument calls below
// resolve to the array-writing ones.
Bytes Md5(std::span<const std::uint8_t> in) { return wistra::reference::Md5(in); }

// --- The raw primitives, straight from Nettle and libxcrypt --------------------

void Sha1(std::span<const std::uint8_t> in, std::uint8_t out[SHA1_DIGEST_SIZE]) {
  sha1_ctx c;
  sha1_init(&c);
  sha1_update(&c, in.size(), in.data());
  sha1_digest(&c, SHA1_DIGEST_SIZE, out);
}
void Md5(std::span<const std::uint8_t> in, std::uint8_t out[MD5_DIGEST_SIZE]) {
  md5_ctx c;
  md5_init(&c);
  md5_update(&c, in.size(), in.data());
  md5_digest(&c, MD5_DIGEST_SIZE, out);
}
// The NT hash of an ASCII or Latin-1-free UTF-8 password (the benchmark's is ASCII).
void NtHash(const std::string& pw, std::uint8_t out[MD4_DIGEST_SIZE]) {
  // Each byte becomes a little-endian 16-bit unit with a zero high byte, so "Secret1" gives 14
  // bytes for MD4.
  std::uint8_t units[512];
  std::size_t n = 0;
  for (unsigned char c : pw) {
    units[n++] = c;
    units[n++] = 0;
  }
  md4_ctx c;
  md4_init(&c);
  md4_update(&c, n, units);
  md4_digest(&c, MD4_DIGEST_SIZE, out);
}
// DES of one block under the key spread from a 7-byte slice.
void DesSlice(const std::uint8_t s[7], const std::uint8_t in[8], std::uint8_t out[8]) {
  // Spreads the slice's 56 bits into eight groups of seven, each shifted left to leave the low bit
  // for parity. For example, with s[0]=0x5A, k[0]=0x5A, and k[1] takes s[0]'s low bit (0) as its
  // top bit, followed by the top seven bits of s[1].
  std::uint8_t k[8] = {
      static_cast<std::uint8_t>(s[0] & 0xFE),
      static_cast<std::uint8_t>(((s[0] & 0x01) << 7) | (s[1] >> 1)),
      static_cast<std::uint8_t>(((s[1] & 0x03) << 6) | (s[2] >> 2)),
      static_cast<std::uint8_t>(((s[2] & 0x07) << 5) | (s[3] >> 3)),
      static_cast<std::uint8_t>(((s[3] & 0x0F) << 4) | (s[4] >> 4)),
      static_cast<std::uint8_t>(((s[4] & 0x1F) << 3) | (s[5] >> 5)),
      static_cast<std::uint8_t>(((s[5] & 0x3F) << 2) | (s[6] >> 6)),
      static_cast<std::uint8_t>((s[6] & 0x7F) << 1),
  };
  des_fix_parity(8, k, k);
  des_ctx c;
  des_set_key(&c, k);
  des_encrypt(&c, 8, out, in);
}
// The 24-byte response of a 16-byte hash to an 8-byte challenge.
void Response(const std::uint8_t hash[16], const std::uint8_t challenge[8], std::uint8_t out[24]) {
  // The 16-byte hash plus five zero bytes makes 21 bytes, which is three 7-byte DES keys. Each key
  // encrypts the same challenge, and the three results fill the 24 output bytes.
  std::uint8_t padded[21] = {};
  std::memcpy(padded, hash, 16);
  for (int i = 0; i < 3; ++i) DesSlice(padded + 7 * i, challenge, out + 8 * i);
}
void Lanman(const std::string& pw, std::uint8_t out[16]) {
  std::uint8_t upper[14] = {};
  // Only the first 14 characters are used, upper-cased and zero-padded. The two 7-byte halves each
  // key DES over the fixed block, giving the two 8-byte halves of the hash. "SECRET1" fills only
  // the first half.
  for (std::size_t i = 0; i < pw.size() && i < 14; ++i) upper[i] = static_cast<std::uint8_t>(std::toupper(pw[i]));
  static const std::uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  DesSlice(upper, kMagic, out);
  DesSlice(upper + 7, kMagic, out + 8);
}

// --- The schemes ----------------------------------------------------------------

constexpr std::uint8_t kChallenge16[16] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Used both to build the Galt hash of the answer and the one stored in the Record, so the two
// agree.
constexpr std::uint8_t kGaltSalt[4] = {0x10, 0x20, 0x30, 0x40};

struct Scheme {
  const char* name;
  // Passed unchanged to wistra::verifyPassword as its answer-type argument.
  std::int32_t answerType;
  Bytes answer;
  // Passed as verifyPassword's last argument. It is empty except for salted_sha1 (the 16 challenge
  // bytes) and galt (salt then challenge, 20 bytes).
  Bytes extra;
  bool galtRecord = false;  // the directory holds the Galt hash, not the password
  std::function<void()> raw;  // one verification's worth of raw primitive work
};

// Every answer is built here with the reference helpers, so each BM_Verify starts from an answer
// that must verify.
std::vector<Scheme> MakeSchemes() {
  const Bytes pw = Of(kPassword);
  std::vector<Scheme> s;

  s.push_back({"salted_sha1", 8, Sha1(Join({pw, kChallenge16})), Bytes(kChallenge16, kChallenge16 + 16), false, nullptr});
  // expect copies the answer. A reference into s would dangle once a later push_back reallocates
  // the vector.
  s.back().raw = [pw, expect = s.back().answer] {
    std::uint8_t in[64], d[20];
    std::memcpy(in, pw.data(), pw.size());
    std::memcpy(in + pw.size(), kChallenge16, 16);
    Sha1(std::span<const std::uint8_t>(in, pw.size() + 16), d);
    // The result goes through DoNotOptimize so the compare, which verification also does, is not
    // dropped from the timed work.
    benchmark::DoNotOptimize(std::memcmp(d, expect.data(), 20));
  };
  s.push_back({"sha1", 2, Sha1(pw), {}, false, nullptr});
  s.back().raw = [pw, expect = s.back().answer] {
    std::uint8_t d[20];
    Sha1(pw, d);
    benchmark::DoNotOptimize(std::memcmp(d, expect.data(), 20));
  };
  s.push_back({"md5", 3, Md5(pw), {}, false, nullptr});
  s.back().raw = [pw, expect = s.back().answer] {
    std::uint8_t d[16];
    Md5(pw, d);
    benchmark::DoNotOptimize(std::memcmp(d, expect.data(), 16));
  };
  {
    crypt_data cd;
    std::memset(&cd, 0, sizeof cd);
    // The two-character salt selects traditional DES crypt. The whole result string is the stored
    // answer.
    const char* text = crypt_r(kPassword.c_str(), "ab", &cd);
    // The answer keeps its terminating NUL, so the raw lambda can hand answer.data() straight to
    // crypt_r and strcmp as a C string.
    Bytes answer(text, text + std::strlen(text) + 1);
    s.push_back({"crypt", 4, answer, {}, false, nullptr});
    s.back().raw = [answer] {
      crypt_data data;
      // crypt_r requires initialized to be zero before the first use of a crypt_data; the rest of
      // the struct is left as is.
      data.initialized = 0;
      const char* t = crypt_r(kPassword.c_str(), reinterpret_cast<const char*>(answer.data()), &data);
      benchmark::DoNotOptimize(std::strcmp(t, reinterpret_cast<const char*>(answer.data())));
    };
  }
  {
    // The expected digest is MD5 over identifier 7, the password and the 16 challenge bytes. The
    // same identifier goes to ChapAnswerFor.
    const Bytes r = Md5(Join({Bytes{7}, pw, kChallenge16}));
    s.push_back({"chap", 5, test::ChapAnswerFor(kPassword, 7, kChallenge16), {}, false, nullptr});
    s.back().raw = [pw, r] {
      std::uint8_t in[64], d[16];
      in[0] = 7;
      std::memcpy(in + 1, pw.data(), pw.size());
      std::memcpy(in + 1 + pw.size(), kChallenge16, 16);
      Md5(std::span<const std::uint8_t>(in, 1 + pw.size() + 16), d);
      benchmark::DoNotOptimize(std::memcmp(d, r.data(), 16));
    };
  }
  {
    // The NT variant; a match also fills in both hashes, so the LAN Manager
    // hash is part of the work.
    const std::span<const std::uint8_t> challenge8 = std::span(kChallenge16).first(8);
    s.push_back({"mschap", 6, test::MsChapAnswerFor(kPassword, challenge8), {}, false, [] {
                   std::uint8_t h[16], r[24], lm[16];
                   NtHash(kPassword, h);
                   // Response reads only the first 8 bytes of the challenge, so passing
                   // kChallenge16 matches the challenge8 the answer was built from.
                   Response(h, kChallenge16, r);
                   Lanman(kPassword, lm);
                   benchmark::DoNotOptimize(r);
                   benchmark::DoNotOptimize(lm);
                 }});
  }
  {
    const std::span<const std::uint8_t> challenge8 = std::span(kChallenge16).first(8);
    // The same as mschap without the LAN Manager hash.
    s.push_back({"cifs", 7, test::CifsAnswerFor(kPassword, challenge8), {}, false, [] {
                   std::uint8_t h[16], r[24];
                   NtHash(kPassword, h);
                   Response(h, kChallenge16, r);
                   benchmark::DoNotOptimize(r);
                 }});
  }
  {
    // Random-number exchange: the proof is DES of the server random under the
    // password's first eight bytes.
    const std::span<const std::uint8_t> serverRandom = std::span(kChallenge16).first(8);
    // The key is the password's first eight bytes, zero-padded. "Secret1" leaves the last key byte
    // zero before parity is fixed. DES reads only the first 8 challenge bytes, which are
    // serverRandom.
    s.push_back({"afp", 10, test::AfpAnswerFor(kPassword, 2, serverRandom), {}, false, [] {
                   std::uint8_t k[8] = {};
                   std::memcpy(k, kPassword.data(), std::min<std::size_t>(8, kPassword.size()));
                   des_fix_parity(8, k, k);
                   des_ctx ctx;
                   des_set_key(&ctx, k);
                   std::uint8_t out[8];
                   des_encrypt(&ctx, 8, out, kChallenge16);
                   benchmark::DoNotOptimize(out);
                 }});
  }
  {
    // a is all 16 challenge bytes and b is bytes 4 to 11 (8 bytes). The raw work is SHA-1 over
    // SHA-1(pw), then b, then a: 20+8+16=44 bytes in a 92-byte buffer.
    const Bytes a(kChallenge16, kChallenge16 + 16), b(kChallenge16 + 4, kChallenge16 + 12);
    // The record and the buffer bytes that travel behind it.
    const Bytes pelu = Join({test::VeskPeluAnswerFor(Sha1(pw), kGaltSalt, a, b), Bytes(20, 0)});
    s.push_back({"vesk_pelu", 11, pelu, {}, false, [pw, a, b] {
                   std::uint8_t inner[20], in[20 + 36 + 36], outer[20];
                   Sha1(pw, inner);
                   std::memcpy(in, inner, 20);
                   std::memcpy(in + 20, b.data(), b.size());
                   std::memcpy(in + 20 + b.size(), a.data(), a.size());
                   Sha1(std::span<const std::uint8_t>(in, 20 + b.size() + a.size()), outer);
                   benchmark::DoNotOptimize(outer);
                 }});
  }
  {
    // The host's Galt hash of the password under kGaltSalt. The answer is SHA-1 over it and the
    // challenge. galtRecord makes Record store this hash rather than the password.
    Bytes galt(tarn::kGaltHashSize);
    TarnHost_GaltHash(kGaltSalt, pw.data(), static_cast<std::uint32_t>(pw.size()), galt.data());
    const Bytes extra = Join({kGaltSalt, std::span<const std::uint8_t>(kChallenge16, 16)});
    const Bytes answer = Sha1(Join({galt, std::span<const std::uint8_t>(kChallenge16, 16)}));
    s.push_back({"galt", 12, answer, extra, true, [galt, answer] {
                   std::uint8_t in[32], d[20];
                   // The raw work hashes the first 16 bytes of the Galt hash with the 16 challenge
                   // bytes, 32 bytes in all.
                   std::memcpy(in, galt.data(), 16);
                   std::memcpy(in + 16, kChallenge16, 16);
                   Sha1(std::span<const std::uint8_t>(in, 32), d);
                   benchmark::DoNotOptimize(std::memcmp(d, answer.data(), 20));
                 }});
  }
  return s;
}

// --- Results, collected as the run reports them ----------------------------------

class Collector : public benchmark::ConsoleReporter {
 public:
  // Uses the library's default console output on a terminal and plain tabular output when stdout
  // is redirected.
  Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Errored or empty runs leave no key, which is how Run detects a benchmark that did not run.
      if (r.error_occurred || r.iterations == 0) continue;
      // Per iteration across all threads: wall time divided by the work done.
      std::string key = r.run_name.function_name;
      // Login and bare are registered twice under one name, so the thread count is appended, for
      // example "login/threads:2". Other keys are the registered names, such as "verify/md5".
      if (key == "login" || key == "bare") key += "/threads:" + std::to_string(r.threads);
      // Accumulated real seconds times 1e9 over the iterations. For example, 0.5 s over 1,000,000
      // iterations gives 500 ns.
      nanos[key] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
    }
  }
  std::map<std::string, double> nanos;
};

// Facade calls one verification makes, counted at the crypto service.
constexpr const char* kFacadeOperations[] = {
    "CCSX_CreateContext", "CCSX_DestroyContext", "CCSX_DestroyObject", "CCSX_InjectKey",
    "CCSX_DataEncryptInit", "CCSX_Encrypt",      "CCSX_DigestInit",    "CCSX_Digest",
    "CCSX_DigestUpdate",  "CCSX_DigestFinal",    "ATX_EncryptWithSecretKey"};
// Sums the listed operations' counts since the last TarnControl_Reset.
std::uint32_t FacadeCalls() {
  std::uint32_t n = 0;
  for (const char* op : kFacadeOperations) n += TarnControl_CallCount(op);
  return n;
}

// Filled by BM_Verify's untimed first call and read by PrintTable. A scheme that never ran reads
// as 0, because operator[] inserts zero.
std::map<std::string, std::uint32_t> facadeCallsPerScheme;

// One attempt whose record holds the secret; refreshed now and then, since the
// stand-in keeps every trace line an attempt receives.
struct Record {
  explicit Record(const Scheme& s) : scheme(s) { Renew(); }
  void Renew() {
    // The scope refers to the current attempt, so it is destroyed before that attempt is replaced
    // and re-created after the new attempt is set up.
    scope.reset();
    attempt = std::make_unique<vesk::Attempt>();
    if (scheme.galtRecord) {
      Bytes galt(tarn::kGaltHashSize);
      const Bytes pw = Of(kPassword);
      TarnHost_GaltHash(kGaltSalt, pw.data(), static_cast<std::uint32_t>(pw.size()), galt.data());
      attempt->SetGaltHash(galt, std::span<const std::uint8_t, 4>(kGaltSalt));
    } else {
      attempt->SetPasswordValue(kPassword);
    }
    // As a production host runs: formatted trace lines off (fixed ones still go out).
    attempt->SetTraceEnabled(false);
    scope = std::make_unique<vesk::Attempt::ThreadScope>(*attempt);
  }
  // Verification runs on the server side of the attempt.
  mafHandle handle() const { return attempt->Handle(vesk::Side::kServer); }
  const Scheme& scheme;
  std::unique_ptr<vesk::Attempt> attempt;
  std::unique_ptr<vesk::Attempt::ThreadScope> scope;
};

void BM_Verify(benchmark::State& state, const Scheme* scheme) {
  Record record(*scheme);
  Bytes answer = scheme->answer;
  {
    // Counters are reset so that FacadeCalls counts just this one verification. A return value of
    // 1 means the answer matched.
    TarnControl_Reset();
    const int v = wistra::verifyPassword(record.handle(), scheme->answerType, 0, answer, scheme->extra);
    facadeCallsPerScheme[scheme->name] = FacadeCalls();
    if (v != 1) {
      state.SkipWithError("the answer did not verify");
      return;
    }
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wistra::verifyPassword(record.handle(), scheme->answerType, 0, answer, scheme->extra));
    // Every 1024th iteration (n = 1024, 2048, ...) the attempt is rebuilt with the clock paused,
    // so the renewal cost stays out of the timing.
    if ((++n & 1023) == 0) {
      state.PauseTiming();
      record.Renew();
      state.ResumeTiming();
    }
  }
}

void BM_Raw(benchmark::State& state, const Scheme* scheme) {
  for (auto _ : state) scheme->raw();
}

// Facade calls that do no crypto work. The unit of the table: a context made
// and destroyed again, as every verification does, counted as two calls. Shown
// beside it: a call the service refuses at once (a context that does not
// exist), which is the facade's own lock and forwarding alone.
void BM_FacadeContext(benchmark::State& state) {
  // One variable is reused because each context is destroyed in the same iteration it was made.
  std::uint32_t context = 0;
  for (auto _ : state) {
    CCS_CreateContext(0, &context);
    benchmark::DoNotOptimize(CCS_DestroyContext(context));
  }
}
void BM_FacadeRefused(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CCS_DestroyContext(0x7FFFFFF0u));
}

// --- Whole logins and bare round trips ------------------------------------------------

vesk::Entry serverEntry = nullptr;
// Set by Run from the loaded modules before any benchmark runs; BM_Login passes them to RunPair.
vesk::Entry clientEntry = nullptr;

// The messages of a current-form login against a plain password, with their
// sizes, and nothing else: what the framework's channel costs on its own.
std::int32_t BareClient(mafHandle h) {
  // The client writes 8, 4, 8 and 20 bytes and reads 16, 16 and 4. These pair one for one with the
  // server's four reads and its writes of 16, 16 and 4.
  if (MAF_Begin(h) != 0) return -1;
  std::uint8_t buf[64] = {};
  std::uint32_t len = 0;
  MAF_Write(h, 8, buf);
  MAF_Write(h, 4, buf);
  // len is set again before each read to the size expected next.
  len = 16;
  MAF_Read(h, &len, buf);
  len = 16;
  MAF_Read(h, &len, buf);
  MAF_Write(h, 8, buf);
  len = 4;
  // The status of the last exchange is both the client's MAF_End status and its return value.
  const std::int32_t s = MAF_WriteRead(h, 20, buf, &len, buf);
  MAF_End(h, s, 0, 0);
  return s;
}
std::int32_t BareServer(mafHandle h) {
  if (MAF_Begin(h) != 0) return -1;
  // Each read offers the whole 16384-byte buffer. Statuses are OR-ed, so any nonzero read makes
  // the result nonzero.
  std::uint8_t* buf = static_cast<std::uint8_t*>(MAF_Malloc(16384));
  std::uint32_t len = 0;
  std::int32_t s = 0;
  for (int i = 0; i < 2; ++i) {
    len = 16384;
    s |= MAF_Read(h, &len, buf);
  }
  MAF_Write(h, 16, buf);
  MAF_Write(h, 16, buf);
  for (int i = 0; i < 2; ++i) {
    len = 16384;
    s |= MAF_Read(h, &len, buf);
  }
  MAF_Write(h, 4, buf);
  MAF_End(h, s, 0, 0);
  MAF_Free(buf);
  return s;
}

// Each iteration builds a fresh attempt whose typed password matches the stored one, so attempt
// setup is part of the timed login. The first failure stops the benchmark, which then leaves no
// result.
void BM_Login(benchmark::State& state) {
  for (auto _ : state) {
    vesk::Attempt attempt;
    attempt.SetPasswordValue(kPassword);
    attempt.SetTypedPassword(kPassword);
    attempt.SetTraceEnabled(false);
    const vesk::PairResult r = vesk::RunPair(attempt, clientEntry, serverEntry);
    if (!r.client || !r.server || *r.client != 0 || *r.server != 0) {
      state.SkipWithError("a login failed");
      return;
    }
  }
}

void BM_BareRoundTrips(benchmark::State& state) {
  for (auto _ : state) {
    vesk::Attempt attempt;
    attempt.SetPasswordValue(kPassword);
    attempt.SetTypedPassword(kPassword);
    attempt.SetTraceEnabled(false);
    // The setup is identical to BM_Login's, so the difference between the two rows is the method's
    // own work.
    const vesk::PairResult r = vesk::RunPair(attempt, BareClient, BareServer);
    if (!r.client || !r.server || *r.client != 0 || *r.server != 0) {
      state.SkipWithError("a bare exchange failed");
      return;
    }
  }
}

// --- The table -------------------------------------------------------------------------

void PrintTable(const std::map<std::string, double>& t, const std::vector<Scheme>& schemes, bool judge) {
  // A missing key reads as 0.
  auto at = [&](const std::string& k) { auto i = t.find(k); return i == t.end() ? 0.0 : i->second; };
  // Each facade_context_pair iteration makes two calls. For example, 300 ns per pair gives 150 ns
  // per call.
  const double facade = at("facade_context_pair") / 2;
  std::printf("\nverification against its raw primitives and its facade calls (ns)\n");
  std::printf("one facade call: %.0f ns (a context made and destroyed, per call); a refused call: %.0f ns\n", facade,
              at("facade_refused"));
  std::printf("%-12s %10s %10s %7s %12s %8s %s\n", "scheme", "verify", "raw", "calls", "raw+calls", "ratio",
              judge ? "target <= 2" : "");
  for (const Scheme& s : schemes) {
    const double v = at(std::string("verify/") + s.name), r = at(std::string("raw/") + s.name);
    const std::uint32_t calls = facadeCallsPerScheme[s.name];
    // For example, raw 400 ns plus 10 calls at 150 ns gives a base of 1900. A verify time of 3000
    // then gives a ratio of 1.58, which meets the target of 2.
    const double base = r + calls * facade;
    // A missing run makes base 0; the ratio is then printed as 0 instead of dividing by zero.
    const double ratio = base > 0 ? v / base : 0;
    std::printf("%-12s %10.0f %10.0f %7u %12.0f %8.2f %s\n", s.name, v, r, calls, base, ratio,
                judge ? (ratio <= 2.0 ? "met" : "MISSED") : "");
  }
  std::printf("\nwhole logins against bare round trips (ns per login, all threads together)\n");
  std::printf("%-8s %12s %12s %12s %8s %s\n", "threads", "login", "bare", "bare+verify", "ratio",
              judge ? "target <= 1.5" : "");
  // The login baseline is a bare round trip plus one salted SHA-1 verification. For example, 20000
  // + 1000 = 21000, and a 30000 ns login gives 1.43.
  const double verify = at("verify/salted_sha1");
  for (const char* th : {"1", "2"}) {
    const double l = at(std::string("login/threads:") + th), b = at(std::string("bare/threads:") + th);
    const double base = b + verify;
    const double ratio = base > 0 ? l / base : 0;
    std::printf("%-8s %12.0f %12.0f %12.0f %8.2f %s\n", th, l, b, base, ratio,
                judge ? (ratio <= 1.5 ? "met" : "MISSED") : "");
  }
}

}  // namespace

int Run(int argc, char** argv, const Options& options) {
  std::string error;
  // Host calls are installed before the modules are loaded.
  if (!vesk::SetHostCalls(vesk::kAllHostCalls, &error)) {
    std::fprintf(stderr, "bench: host calls: %s\n", error.c_str());
    return 1;
  }
  // Static, so the address passed as the handle word is still the same when ATBCloseATB receives
  // it at the end.
  static CCS_Word atbHandle = 0;
  // Besides 0, the status -1498 is also accepted; any other nonzero status ends the run.
  if (const std::int32_t s = ATBOpenATB(reinterpret_cast<CCS_Word>(&atbHandle)); s != 0 && s != -1498) {
    std::fprintf(stderr, "bench: the crypto facade did not come up: %d\n", s);
    return 1;
  }
  auto modules = test::ModulePair::Load(options.serverModule, options.clientModule, &error);
  if (!modules) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  serverEntry = modules->server();
  clientEntry = modules->client();

  // Each scheme's address is registered with a benchmark, so this vector must outlive
  // RunSpecifiedBenchmarks, which it does by living until Run returns.
  const std::vector<Scheme> schemes = MakeSchemes();
  std::vector<benchmark::internal::Benchmark*> all;
  all.push_back(benchmark::RegisterBenchmark("facade_context_pair", BM_FacadeContext));
  all.push_back(benchmark::RegisterBenchmark("facade_refused", BM_FacadeRefused));
  for (const Scheme& s : schemes) {
    all.push_back(benchmark::RegisterBenchmark((std::string("verify/") + s.name).c_str(), BM_Verify, &s));
    all.push_back(benchmark::RegisterBenchmark((std::string("raw/") + s.name).c_str(), BM_Raw, &s));
  }
  for (int threads : {1, 2}) {
    // Real time is used so that the two-thread runs report wall time rather than summed CPU time.
    all.push_back(benchmark::RegisterBenchmark("login", BM_Login)->Threads(threads)->UseRealTime());
    all.push_back(benchmark::RegisterBenchmark("bare", BM_BareRoundTrips)->Threads(threads)->UseRealTime());
  }
  if (options.quick) {
    // Three iterations only show that each benchmark works; PrintTable then judges no ratios.
    for (auto* b : all) b->Iterations(3);
  }

  // Initialize removes the flags it recognises and rewrites the count. It therefore gets a copy,
  // leaving argv intact for the filter check below.
  std::vector<char*> args(argv, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // Registrations are cleared so they do not carry over into a later call of Run.
  benchmark::ClearRegisteredBenchmarks();
  PrintTable(collector.nanos, schemes, !options.quick);

  // Every benchmark must have run (a skipped one left no entry), unless the
  // caller chose a subset.
  bool filtered = false;
  // Only the flag's name prefix is checked, in the untouched argv, so any filter exempts the run
  // from the completeness check.
  for (int i = 1; i < argc; ++i) filtered = filtered || std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
  bool allRan = collector.nanos.count("facade_context_pair") == 1 && collector.nanos.count("facade_refused") == 1;
  for (const Scheme& s : schemes) {
    allRan = allRan && collector.nanos.count(std::string("verify/") + s.name) == 1 &&
          collector.nanos.count(std::string("raw/") + s.name) == 1;
  }
  for (const char* k : {"login/threads:1", "login/threads:2", "bare/threads:1", "bare/threads:2"}) {
    allRan = allRan && collector.nanos.count(k) == 1;
  }
  const bool complete = filtered || allRan;
  modules.reset();
  ATBCloseATB(reinterpret_cast<CCS_Word>(&atbHandle));
  if (!complete) std::fprintf(stderr, "bench: not every benchmark ran\n");
  // Returns 1 when any expected key is missing and no filter was given.
  return complete ? 0 : 1;
}

}  // namespace wistra_bench
