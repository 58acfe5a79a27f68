// TLS streams over non-blocking sockets: every OpenSSL call that would block
// becomes a poll bounded by the caller's deadline.
#include "host/net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "host/net/openssl_ptr.h"
#include "host/secrets/secret_file.h"

namespace vesk::net {

namespace {

using CtxPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;

// The most specific reason OpenSSL queued on this thread, and the queue emptied.
std::string QueuedReason() {
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "";
  const char* reason = ERR_reason_error_string(last);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Why a file OpenSSL would not take was refused: the system's reason when it
// cannot be read (OpenSSL's own says only "system lib"), else what it should
// have held.
std::string FileError(const std::string& what, const std::string& file, const std::string& expected) {
  const std::string why = QueuedReason();
  FILE* f = std::fopen(file.c_str(), "re");
  const int openError = errno;
  if (f != nullptr) {
    std::fclose(f);
    return "cannot use " + what + " " + file + ": it should hold " + expected + (why.empty() ? "" : " (" + why + ")");
  }
  return "cannot read " + what + " " + file + ": " + std::strerror(openError);
}

constexpr char kCertificatePem[] = "PEM \"BEGIN CERTIFICATE\" blocks";
constexpr char kKeyPem[] = "a PEM \"BEGIN PRIVATE KEY\" block without a passphrase";

CtxPtr NewContext(const SSL_METHOD* method, std::string* error) {
  CtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) {
    *error = "cannot create a TLS context: " + QueuedReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // Partial writes let one loop handle a full socket; released buffers keep an
  // idle connection small.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer has closed; its default action ends the process, and
// this code runs inside programs whose signal policy is not ours to change.
// So the TLS streams sit on a BIO of our own that sends with MSG_NOSIGNAL.
// It does not own the descriptor: the stream does.
int NoSignalWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  const int fd = BIO_get_fd(bio, nullptr);
  const ssize_t n = send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int NoSignalRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const int fd = BIO_get_fd(bio, nullptr);
  const ssize_t n = recv(fd, data, static_cast<std::size_t>(length), 0);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long NoSignalCtrl(BIO* bio, int cmd, long number, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD: {
      if (BIO_get_init(bio) == 0) return -1;
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP: return 1;
    default: return 0;
  }
}

const BIO_METHOD* NoSignalSocketMethod() {
  static const struct Method {
    BIO_METHOD* method;
    Method() : method(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE")) {
      if (method == nullptr) return;
      BIO_meth_set_write(method, NoSignalWrite);
      BIO_meth_set_read(method, NoSignalRead);
      BIO_meth_set_ctrl(method, NoSignalCtrl);
    }
    ~Method() { BIO_meth_free(method); }
  } kMethod;
  return kMethod.method;
}

// SSL_set_fd with our BIO: the SSL reads and writes fd through it.
bool AttachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = NoSignalSocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);  // the SSL owns the BIO now
  return true;
}

// The certificate (with its chain) and the key this side presents.
bool UseIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile, std::string* error) {
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    *error = FileError("certificate file", certFile, kCertificatePem);
    return false;
  }
  // Checked here, where every load of a key passes (a reload's too).
  if (const wistra::secrets::FileVerdict verdict = wistra::secrets::JudgeSecretPath(keyFile, "the TLS private key");
      !verdict.ok()) {
    *error = verdict.refusal;
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = FileError("key file", keyFile, kKeyPem);
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = "the key in " + keyFile + " does not belong to the certificate in " + certFile;
    return false;
  }
  return true;
}

class TlsStream : public Stream {
 public:
  TlsStream(UniqueFd fd, SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)), peer_(SocketPeer(fd_.get())) {}
  ~TlsStream() override { Close(); }

  // Runs the handshake to its end or to the deadline.
  bool Handshake(Deadline deadline) {
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl_.get());
      if (rc == 1) return true;
      if (Step(rc, deadline) != IoStatus::kOk) {
        NoteVerifyFailure();
        return false;
      }
    }
  }

  IoStatus ReadSome(std::span<std::uint8_t> out, Deadline deadline, std::size_t* got) override {
    if (closed_) return IoStatus::kClosed;
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      const int rc = SSL_read_ex(ssl_.get(), out.data(), out.size(), &n);
      if (rc == 1) {
        *got = n;
        return IoStatus::kOk;
      }
      if (const IoStatus st = Step(rc, deadline); st != IoStatus::kOk) return st;
    }
  }

  IoStatus WriteAll(std::span<const std::uint8_t> bytes, Deadline deadline) override {
    if (closed_) return IoStatus::kClosed;
    while (!bytes.empty()) {
      ERR_clear_error();
      std::size_t n = 0;
      const int rc = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n);
      if (rc == 1) {
        bytes = bytes.subspan(n);
        continue;
      }
      if (const IoStatus st = Step(rc, deadline); st != IoStatus::kOk) return st;
    }
    return IoStatus::kOk;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // One close_notify, without waiting for the peer's: it may never come.
    ERR_clear_error();
    if (!broken_) SSL_shutdown(ssl_.get());
    ERR_clear_error();
    fd_.reset();
  }

  void Interrupt() override { shutdown(fd_.get(), SHUT_RD); }

  void Linger(Deadline deadline) override {
    if (closed_) return;
    ERR_clear_error();
    if (!broken_) SSL_shutdown(ssl_.get());
    ERR_clear_error();
    broken_ = true;  // the close_notify is out; Close sends no other
    LingerSocket(fd_.get(), deadline);
  }
  std::string LastError() const override { return error_; }
  std::string PeerAddress() const override { return peer_; }
  std::string PeerSubject() const override {
    // Only a certificate the handshake verified: the server asks for one only
    // under mutual TLS, and then fails a handshake whose chain does not verify.
    const X509* cert = SSL_get0_peer_certificate(ssl_.get());
    if (cert == nullptr || SSL_get_verify_result(ssl_.get()) != X509_V_OK) return "";
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return "";
    std::string subject;
    if (X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(out, &data);
      if (size > 0) subject.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(out);
    return subject;
  }
  bool Resumed() const { return SSL_session_reused(ssl_.get()) == 1; }
  // The peer closed (cleanly) before its first byte arrived.
  bool ClosedBeforeAnyByte() const {
    return closed_by_peer_ && BIO_number_read(SSL_get_rbio(ssl_.get())) == 0;
  }
  void set_name(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }

 private:
  // After an OpenSSL call returned rc: waits when it asked to, else says how
  // the stream failed. kOk means "call it again".
  IoStatus Step(int rc, Deadline deadline) {
    short events = 0;
    if (const IoStatus st = Classify(rc, &events); st != IoStatus::kOk) return st;
    switch (WaitFor(fd_.get(), events, deadline)) {
      case Wait::kReady: return IoStatus::kOk;
      case Wait::kTimedOut: error_ = "timed out"; return IoStatus::kTimedOut;
      case Wait::kFailed: error_ = "poll failed"; broken_ = true; return IoStatus::kBroken;
    }
    return IoStatus::kBroken;
  }

 public:
  // After an OpenSSL call returned rc: kOk with the events (POLLIN, POLLOUT)
  // to wait for when it asked to, else how the stream failed.
  IoStatus Classify(int rc, short* events) {
    const int e = SSL_get_error(ssl_.get(), rc);
    if (e == SSL_ERROR_WANT_READ) *events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) *events = POLLOUT;
    if (*events != 0) return IoStatus::kOk;
    const unsigned long last = ERR_peek_last_error();
    if (e == SSL_ERROR_ZERO_RETURN ||
        (e == SSL_ERROR_SSL && ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (e == SSL_ERROR_SYSCALL && last == 0 && errno == 0)) {
      // The frames delimit themselves, so a close without close_notify loses
      // nothing a reader could mistake for data.
      ERR_clear_error();
      error_ = "connection closed by the peer";
      closed_by_peer_ = true;
      broken_ = e != SSL_ERROR_ZERO_RETURN;
      return IoStatus::kClosed;
    }
    broken_ = true;
    const std::string why = QueuedReason();
    error_ = !why.empty() ? why : e == SSL_ERROR_SYSCALL ? std::string("connection reset") : "TLS error";
    return IoStatus::kBroken;
  }

  // One step of the server's handshake, never waiting.
  Handshake::Step HandshakeStep() {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) return Handshake::Step::kDone;
    short events = 0;
    if (Classify(rc, &events) == IoStatus::kOk) {
      return events == POLLOUT ? Handshake::Step::kWantWrite : Handshake::Step::kWantRead;
    }
    NoteVerifyFailure();
    return Handshake::Step::kFailed;
  }

  void NoteVerifyFailure() {
    if (SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
      error_ = std::string("certificate verify failed: ") +
               X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get()));
    }
  }

 private:
  UniqueFd fd_;
  SslPtr ssl_;
  std::string peer_;
  std::string name_;  // the server's name, on the client's side
  std::string error_;
  bool closed_ = false;
  bool broken_ = false;  // no close_notify may be sent any more
  bool closed_by_peer_ = false;
};

// The server's handshake in steps. A failed one keeps its socket (and so the
// connection) open until it goes: the front lingers on it so that the alert
// reaches the client before the close.
class TlsHandshake : public Handshake {
 public:
  explicit TlsHandshake(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}
  Step Continue(std::string* error) override {
    const Step step = stream_->HandshakeStep();
    if (step == Step::kFailed) {
      *error = stream_->ClosedBeforeAnyByte() ? std::string(kClosedBeforeAnyByte)
                                              : "TLS handshake failed: " + stream_->LastError();
    }
    return step;
  }
  std::unique_ptr<Stream> Take() override { return std::move(stream_); }

 private:
  std::unique_ptr<TlsStream> stream_;
};

class TlsAcceptor : public Acceptor {
 public:
  explicit TlsAcceptor(CtxPtr ctx) : ctx_(std::move(ctx)) {}

  bool FirstFlightIsRecord() const override { return true; }

  std::unique_ptr<Handshake> Start(UniqueFd fd, std::string* error) override {
    auto stream = NewStream(std::move(fd), error);
    if (!stream) return nullptr;
    return std::make_unique<TlsHandshake>(std::move(stream));
  }

  std::unique_ptr<Stream> Accept(UniqueFd fd, Deadline deadline, std::string* error) override {
    auto stream = NewStream(std::move(fd), error);
    if (!stream) return nullptr;
    if (!stream->Handshake(deadline)) {
      if (stream->ClosedBeforeAnyByte()) {
        *error = kClosedBeforeAnyByte;
        return nullptr;
      }
      *error = "TLS handshake failed: " + stream->LastError();
      // The alert must reach the client before the close, or it learns nothing.
      stream->Linger(std::min(deadline, After(std::chrono::milliseconds(500))));
      return nullptr;
    }
    return stream;
  }

 private:
  std::unique_ptr<TlsStream> NewStream(UniqueFd fd, std::string* error) {
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || !AttachSocket(ssl.get(), fd.get())) {
      *error = "cannot start TLS: " + QueuedReason();
      return nullptr;
    }
    SSL_set_accept_state(ssl.get());
    return std::make_unique<TlsStream>(std::move(fd), std::move(ssl));
  }

  CtxPtr ctx_;
};

class TlsConnector : public Connector {
 public:
  TlsConnector(CtxPtr ctx, bool resumption) : ctx_(std::move(ctx)), resumption_(resumption) {
    if (resumption_) {
      SSL_CTX_set_ex_data(ctx_.get(), ExIndex(), this);
      SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx_.get(), &TlsConnector::NewSession);
    } else {
      SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    }
  }
  ~TlsConnector() override {
    for (auto& [name, session] : sessions_) SSL_SESSION_free(session);
  }

  std::unique_ptr<Stream> Connect(UniqueFd fd, const std::string& serverName, Deadline deadline,
                                  std::string* error) override {
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || !AttachSocket(ssl.get(), fd.get())) {
      *error = "cannot start TLS: " + QueuedReason();
      return nullptr;
    }
    // The name the certificate must carry: an address is matched against the
    // certificate's IP entries, a name against its DNS entries (and sent as SNI).
    in6_addr scratch{};
    const bool isAddress = inet_pton(AF_INET, serverName.c_str(), &scratch) == 1 ||
                           inet_pton(AF_INET6, serverName.c_str(), &scratch) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) == 1
                                 : SSL_set1_host(ssl.get(), serverName.c_str()) == 1 &&
                                       SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) == 1;
    if (!named) {
      *error = "cannot check the server's name \"" + serverName + "\"";
      return nullptr;
    }
    if (resumption_) {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = sessions_.find(serverName); it != sessions_.end()) SSL_set_session(ssl.get(), it->second);
    }
    SSL_set_connect_state(ssl.get());
    SSL* raw = ssl.get();
    auto stream = std::make_unique<TlsStream>(std::move(fd), std::move(ssl));
    // A ticket may come with any later read: the name it is filed under lives
    // as long as the stream.
    stream->set_name(serverName);
    SSL_set_ex_data(raw, NameIndex(), const_cast<std::string*>(&stream->name()));
    const bool ok = stream->Handshake(deadline);
    if (!ok) {
      *error = "TLS handshake with " + serverName + " failed: " + stream->LastError();
      return nullptr;
    }
    return stream;
  }

 private:
  static int ExIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  static int NameIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  // A ticket from the server: kept for the next connection to the same name.
  static int NewSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TlsConnector*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExIndex()));
    const auto* name = static_cast<const std::string*>(SSL_get_ex_data(ssl, NameIndex()));
    if (self == nullptr || name == nullptr) return 0;
    std::lock_guard<std::mutex> lock(self->mu_);
    SSL_SESSION*& slot = self->sessions_[*name];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = session;
    return 1;  // the session is ours now
  }

  CtxPtr ctx_;
  bool resumption_;
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

}  // namespace

std::unique_ptr<Acceptor> NewTlsAcceptor(const TlsServerOptions& options, std::string* error) {
  ERR_clear_error();
  CtxPtr ctx = NewContext(TLS_server_method(), error);
  if (!ctx) return nullptr;
  if (!UseIdentity(ctx.get(), options.certFile, options.keyFile, error)) return nullptr;
  static const unsigned char kContext[] = "veskhost";
  SSL_CTX_set_session_id_context(ctx.get(), kContext, sizeof kContext - 1);
  if (!options.clientCaFile.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.clientCaFile.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx.get(), options.clientCaFile.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      *error = FileError("client CA file", options.clientCaFile, kCertificatePem);
      return nullptr;
    }
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  if (!options.resumption) {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
  }
  return std::make_unique<TlsAcceptor>(std::move(ctx));
}

std::unique_ptr<Connector> NewTlsConnector(const TlsClientOptions& options, std::string* error) {
  ERR_clear_error();
  if (options.caFile.empty()) {
    *error = "a CA file is needed to verify the server";
    return nullptr;
  }
  CtxPtr ctx = NewContext(TLS_client_method(), error);
  if (!ctx) return nullptr;
  if (SSL_CTX_load_verify_locations(ctx.get(), options.caFile.c_str(), nullptr) != 1) {
    *error = FileError("CA file", options.caFile, kCertificatePem);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (options.certFile.empty() != options.keyFile.empty()) {
    *error = "a client certificate needs both its certificate file and its key file";
    return nullptr;
  }
  if (!options.certFile.empty()) {
    if (!UseIdentity(ctx.get(), options.certFile, options.keyFile, error)) return nullptr;
  }
  return std::make_unique<TlsConnector>(std::move(ctx), options.resumption);
}

bool TlsSessionResumed(const Stream& stream) {
  const auto* tls = dynamic_cast<const TlsStream*>(&stream);
  return tls != nullptr && tls->Resumed();
}

}  // namespace vesk::net
