/*
 * Creates a throwaway certificate authority and, under it, one server and one client certificate,
 * each with a fresh key, then writes the five PEM files into a folder. WriteTestPki drives it all:
 * it refuses when any of the files already exists, makes the keys through NewKey, and issues the
 * self-signed CA and then the two leaves through Issue, which adds extensions through
 * AddExtension. Each file is opened through Create, which never overwrites and sets a fixed mode.
 * OpenSSL failures are named by Reason from the thread's error queue, which WriteTestPki empties
 * first.
 */
#include "host/net/pki.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "host/net/openssl_ptr.h"

namespace vesk::net {

namespace {

using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = OpenSslPtr<X509, X509_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;

// Thirty days, that is 2,592,000 seconds, counted from the moment of issue.
constexpr long kValidSeconds = 30L * 24 * 3600;

// Empties the thread's error queue and names its newest entry, since ERR_get_error returns the
// oldest first; an empty queue gives the generic text.
std::string Reason() {
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) last = e;
  const char* r = last ? ERR_reason_error_string(last) : nullptr;
  return r ? r : "unknown OpenSSL error";
}

KeyPtr NewKey(KeyType type) {
  // Both generators return null on failure, which the caller checks for all three keys together.
  return KeyPtr(type == KeyType::kEcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is passed so that keyid:always can copy its subject key identifier; with no config
  // database, values cannot refer to config sections.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext adds a copy, so ext is freed whether or not adding worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct Extension {
  int nid;
  const char* value;
};

// A certificate for `key` named `commonName`, issued by issuer (itself when null).
CertPtr Issue(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
              const std::vector<Extension>& extensions) {
  CertPtr cert(X509_new());
  // Version value 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  // A random 127-bit serial, so two runs of the same CA never collide.
  BIGNUM* serial = BN_new();
  const bool serialOk = serial != nullptr && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                        BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  if (!serialOk) return nullptr;
  // Valid from an hour before now, so a peer whose clock runs a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                 -1, 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  // With no issuer the certificate issues itself: its own subject becomes the issuer name and its
  // own key signs it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return nullptr;
  // Extensions come after the public key and issuer are set, since "hash" and "keyid" are derived
  // from them.
  for (const Extension& e : extensions) {
    if (!AddExtension(cert.get(), signer, e.nid, e.value)) return nullptr;
  }
  // Signed last, because the signature covers every field set above.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Opens a new file, failing when it exists.
BioPtr Create(const std::string& path, mode_t mode, std::string* error) {
  // O_EXCL makes the open fail when the path exists, even as a symbolic link, so no earlier file
  // is ever overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  fchmod(fd, mode);  // whatever the umask made of it
  // With BIO_CLOSE the descriptor closes when the BIO is freed; only when no BIO could be made is
  // it closed here.
  BioPtr bio(BIO_new_fd(fd, BIO_CLOSE));
  if (!bio) {
    close(fd);
    *error = "cannot write " + path;
  }
  return bio;
}

bool WriteCert(const std::string& path, X509* cert, std::string* error) {
  BioPtr bio = Create(path, 0644, error);
  if (!bio) return false;
  if (PEM_write_bio_X509(bio.get(), cert) != 1) {
    *error = "cannot write " + path + ": " + Reason();
    return false;
  }
  return true;
}

bool WriteKey(const std::string& path, EVP_PKEY* key, std::string* error) {
  BioPtr bio = Create(path, 0600, error);
  if (!bio) return false;
  // The key is written unencrypted, with no cipher or passphrase, which is why its file gets mode
  // 0600.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    *error = "cannot write " + path + ": " + Reason();
    return false;
  }
  return true;
}

}  // namespace

bool WriteTestPki(const std::string& dir, KeyType type, std::string* error) {
  // Cleared first so that Reason reports only errors raised during this call.
  ERR_clear_error();
  // An existing folder is accepted; the loop below then requires that none of the five files be in
  // it.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  const char* files[] = {kCaCertFile, kServerCertFile, kServerKeyFile, kClientCertFile, kClientKeyFile};
  for (const char* f : files) {
    const std::string path = dir + "/" + f;
    if (access(path.c_str(), F_OK) == 0) {
      *error = path + " exists already; tls-init writes only into a folder without its files";
      return false;
    }
  }

  KeyPtr caKey = NewKey(type), serverKey = NewKey(type), clientKey = NewKey(type);
  if (!caKey || !serverKey || !clientKey) {
    *error = "cannot generate a key: " + Reason();
    return false;
  }
  // An RSA key may also encipher; an EC key only signs in TLS 1.3.
  const char* leafUsage =
      type == KeyType::kRsa2048 ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature";
  // The CA's subject key identifier lets each leaf fill its authority key identifier; pathlen:0
  // lets it sign leaves only.
  CertPtr ca = Issue(caKey.get(), "veskhost throwaway CA", nullptr, nullptr,
                     {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  CertPtr server = ca ? Issue(serverKey.get(), "localhost", ca.get(), caKey.get(),
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, leafUsage},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                               {NID_authority_key_identifier, "keyid:always"}})
                      : nullptr;
  CertPtr client = ca ? Issue(clientKey.get(), "veskhost client", ca.get(), caKey.get(),
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, leafUsage},
                               {NID_ext_key_usage, "clientAuth"},
                               {NID_authority_key_identifier, "keyid:always"}})
                      : nullptr;
  if (!ca || !server || !client) {
    *error = "cannot issue a certificate: " + Reason();
    return false;
  }
  // Writing stops at the first failure and keeps the files already written, so a later run fails
  // the existence check until they are removed.
  return WriteCert(dir + "/" + kCaCertFile, ca.get(), error) &&
         WriteKey(dir + "/" + kServerKeyFile, serverKey.get(), error) &&
         WriteCert(dir + "/" + kServerCertFile, server.get(), error) &&
         WriteKey(dir + "/" + kClientKeyFile, clientKey.get(), error) &&
         WriteCert(dir + "/" + kClientCertFile, client.get(), error);
}

}  // namespace vesk::net
