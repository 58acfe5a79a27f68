// The server host's handling of one connection, fed any bytes a client could
// send (attempt after attempt, with the real server module behind it and a
// directory in memory), through a stream that hands them over in pieces.
//
// Oracles: nothing crashes or reads out of bounds; afterwards no attempt is
// running, every MAF_Malloc of every attempt was freed, MAF_End was called
// exactly once in every attempt whose MAF_Begin was; what the server sent
// is a run of well-formed frames, none of them a hello, with at most one
// error frame and only as the last; every log line is JSON; and nothing was
// stored for a user the directory does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/net/frame.h"
#include "host/net/server.h"
#include "host/net/testing/memory_directory.h"
#include "host/net/testing/plain_stream.h"
#include "tests/fuzz/module_env.h"

namespace {

using vesk::Bytes;
using namespace vesk::net;

constexpr const char* kTarget = "fuzz_session";

class JsonLog : public LogSink {
 public:
  void Write(const std::string& line) override {
    if (nlohmann::json::parse(line, nullptr, false).is_discarded()) fuzzenv::Fail(kTarget, "a log line is not JSON");
  }
};

struct World {
  vesk::net::testing::MemoryDirectory directory;
  JsonLog log;
  std::unique_ptr<Acceptor> acceptor = vesk::net::testing::NewPlainAcceptor();
  std::unique_ptr<Server> server;

  World() {
    const vesk::Entry entry = fuzzenv::LoadEntry(PWDLSM_PATH, "LSM00000009", "SHA1_VERSION_1.0.0");
    directory.Set("alice", vesk::net::testing::PlainRecord("Secret1"));
    vesk::directory::UserRecord hashed;
    Bytes value{2};
    const Bytes digest = fuzzenv::Sha1(fuzzenv::Of("Secret1"));
    value.insert(value.end(), digest.begin(), digest.end());
    value.push_back(0);
    hashed.passwordHash = value;
    directory.Set("bob", hashed);
    ServerOptions options;
    options.messageTimeout = std::chrono::seconds(1);  // the memory stream never waits anyway
    server = std::make_unique<Server>(options, *acceptor, entry, directory, log);
  }
};

World& TheWorld() {
  static World* world = new World;  // kept past exit: the module stays loaded too
  return *world;
}

void CheckOutput(const Bytes& out) {
  std::size_t at = 0;
  bool errorSeen = false;
  while (at < out.size()) {
    if (errorSeen) fuzzenv::Fail(kTarget, "a frame after the server's error frame");
    vesk::net::Frame f;
    std::size_t consumed = 0;
    if (DecodeFrame(std::span<const std::uint8_t>(out).subspan(at), &f, &consumed) != FrameError::kNone) {
      fuzzenv::Fail(kTarget, "the server sent a malformed frame");
    }
    if (std::holds_alternative<HelloFrame>(f)) fuzzenv::Fail(kTarget, "the server sent a hello");
    errorSeen = std::holds_alternative<ErrorFrame>(f);
    at += consumed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  World& w = TheWorld();
  Bytes written;
  w.server->Serve(std::make_unique<vesk::net::testing::MemoryStream>(Bytes(data + 1, data + size), data[0] % 9,
                                                                     &written));
  const Accounting a = w.server->Stats();
  if (a.attemptsRunning != 0) fuzzenv::Fail(kTarget, "an attempt slot was not given back");
  if (a.endMismatches != 0) fuzzenv::Fail(kTarget, "MAF_End was not called exactly once in a begun attempt");
  if (a.mallocOutstanding != 0) fuzzenv::Fail(kTarget, "an attempt's MAF_Malloc was not freed");
  CheckOutput(written);
  if (w.directory.users() != 2) fuzzenv::Fail(kTarget, "a record appeared for a user the directory did not hold");
  return 0;
}
