// TLS of the broker connection, which libmosquitto (through OpenSSL) does for us: setting it up
// on a client, handing OpenSSL the passphrase of an encrypted client key, and naming why an
// attempt failed ("TLS: ..."; never a secret).
//
// The broker's certificate must chain to the CA file (or the system's CAs under /etc/ssl/certs)
// and, unless the operator turned it off (verifyHost), name the host; a client certificate is
// sent when one is given. The library owns the TLS session (it makes it at every connection
// attempt and frees it with the socket); the client's own writer (writer.h) writes its packets
// through that session.
//
// Threads: everything here is called under the client's lock, from the thread making the
// client (SetUpTls) or from inside the library's calls on the loop thread (the callbacks and
// TlsFailure). TlsFailure belongs to the client's state and lives as long as it does.
#pragma once

#include <mosquitto.h>

#include <string>
#include <string_view>

#include "runtime/conn/tls.h"
#include "runtime/driver/status.h"

namespace mqtt {

// OpenSSL's passphrase callback, with the library as `ud`: the client provides it (it knows
// where the passphrase is) and calls CopyKeyPassword.
using KeyPasswordCallback = int (*)(char* buf, int size, int rwflag, void* ud);

// Sets TLS up on `m`: the files named must be readable now ("TLS: CA file \"<path>\" cannot be
// read: <reason>"; libmosquitto's own check says only "invalid arguments"), a certificate needs
// its key and the other way round, then the library's TLS settings. On failure `m` is left as
// it was given, for the caller to destroy.
driver::Status SetUpTls(mosquitto* m, const conn::TlsOptions& t, KeyPasswordCallback key_password);

// Copies `password` into OpenSSL's buffer of `size` bytes; its length, or -1 when it does not fit.
int CopyKeyPassword(char* buf, int size, const std::string& password);

// What one connection attempt over TLS learns about its failure: the library's error lines
// (OpenSSL's reasons) and OpenSSL's verdict on the broker's certificate, taken while the library
// reports the failure (it frees the TLS connection, and the verdict with it, before the attempt
// ends). Reset at the start of every attempt.
class TlsFailure {
 public:
  void Reset();
  // From the library's log callback: an error line.
  void Note(mosquitto* m, std::string_view line);
  // The text of a failed library call (code `rc`, errno `err`) on a TLS client: OpenSSL's
  // verdict on the broker's certificate ("TLS: the broker's certificate could not be verified
  // (<verdict>)"), else the library's error lines ("TLS: <lines>"), else the code's text.
  std::string Why(mosquitto* m, const conn::TlsOptions& t, std::string_view host, int rc,
                  int err) const;

 private:
  std::string log_;
  long verify_ = 0;  // X509_V_OK
};

}  // namespace mqtt
