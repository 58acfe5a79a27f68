// Streams without TLS, for test programs only: plain TCP (the ThreadSanitizer
// build cannot use an OpenSSL it did not instrument) and an in-memory stream
// fed from a buffer (the fuzz target). No program option reaches either.
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "host/net/stream.h"

namespace vesk::net::testing {

std::unique_ptr<Acceptor> NewPlainAcceptor();
std::unique_ptr<Connector> NewPlainConnector();
// A stream over an already connected socket.
std::unique_ptr<Stream> NewPlainStream(UniqueFd fd);

// Reads come from `input` in chunks of at most `chunk` bytes (0: as much as
// asked for), then the peer closes; what is written is appended to *written
// (which outlives the stream), when given. No read ever waits.
class MemoryStream : public Stream {
 public:
  MemoryStream(std::vector<std::uint8_t> input, std::size_t chunk, std::vector<std::uint8_t>* written = nullptr)
      : input_(std::move(input)), chunk_(chunk), written_(written) {}
  IoStatus ReadSome(std::span<std::uint8_t> out, Deadline deadline, std::size_t* got) override;
  IoStatus WriteAll(std::span<const std::uint8_t> bytes, Deadline deadline) override;
  void Close() override { closed_ = true; }
  void Linger(Deadline) override {}
  void Interrupt() override {}
  std::string LastError() const override { return closed_ ? "closed" : ""; }
  std::string PeerAddress() const override { return "memory:0"; }

 private:
  std::vector<std::uint8_t> input_;
  std::size_t at_ = 0;
  std::size_t chunk_;
  std::vector<std::uint8_t>* written_;
  bool closed_ = false;
};

}  // namespace vesk::net::testing
