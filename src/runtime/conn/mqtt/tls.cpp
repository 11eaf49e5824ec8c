/*
 * Sets TLS up on a libmosquitto client and puts the failures of TLS attempts into words. SetUpTls
 * first opens each named file, then gives the library the CA, certificate and key, peer
 * verification and the host check, and stops at the first step that fails. TlsFailure gathers what
 * Note sees during an attempt, and Why turns that into one message.
 */
#include "runtime/conn/mqtt/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "runtime/conn/mqtt/library.h"

namespace mqtt {

namespace {

driver::Status CheckReadable(std::string_view what, const std::string& path) {
  if (path.empty()) return {};
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f)
    return std::unexpected(
        fmt::format("TLS: {} \"{}\" cannot be read: {}", what, path, std::strerror(errno)));
  std::fclose(f);
  return {};
}

}  // namespace

driver::Status SetUpTls(mosquitto* m, const conn::TlsOptions& t, KeyPasswordCallback key_password) {
  for (auto [what, path] :
       {std::pair{"CA file", &t.caFile}, std::pair{"certificate file", &t.certFile},
        std::pair{"key file", &t.keyFile}})
    if (auto r = CheckReadable(what, *path); !r) return r;
  if (t.certFile.empty() != t.keyFile.empty())
    return std::unexpected(
        std::string("TLS: a client certificate needs both its certificate "
                    "file and its key file"));
  // Without a CA file the library gets /etc/ssl/certs as its CA directory instead, so exactly one
  // of the two is passed.
  int rc = mosquitto_tls_set(m, t.caFile.empty() ? nullptr : t.caFile.c_str(),
                             t.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                             t.certFile.empty() ? nullptr : t.certFile.c_str(),
                             t.keyFile.empty() ? nullptr : t.keyFile.c_str(), key_password);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, SSL_VERIFY_PEER, nullptr, nullptr);
  // The library's insecure flag is the inverse of verifyHost: when it is set, the host name check
  // is skipped.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, !t.verifyHost);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected("TLS: " + ErrText(rc, errno));
  return {};
}

int CopyKeyPassword(char* buf, int size, const std::string& password) {
  // The password and its closing NUL must both fit, so a 9-byte password needs a size of 10 or
  // more; otherwise the result is -1.
  if (size <= 0 || password.size() >= static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, password.data(), password.size());
  buf[password.size()] = '\0';
  return static_cast<int>(password.size());
}

void TlsFailure::Reset() {
  log_.clear();
  verify_ = X509_V_OK;
}

void TlsFailure::Note(mosquitto* m, std::string_view line) {
  // The first verdict other than X509_V_OK is kept, and later lines do not replace it.
  if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m)); ssl && verify_ == X509_V_OK)
    verify_ = SSL_get_verify_result(ssl);
  // Turns "OpenSSL Error[...]: reason" into just "reason".
  if (auto at = line.find("]: "); line.starts_with("OpenSSL Error[") && at != line.npos)
    line.remove_prefix(at + 3);
  // A line already contained in the log is not added again, so a reason repeated across lines
  // appears once.
  if (log_.find(line) == std::string::npos) {
    if (!log_.empty()) log_ += "; ";
    log_ += line;
  }
}

std::string TlsFailure::Why(mosquitto* m, const conn::TlsOptions& t, std::string_view host, int rc,
                            int err) const {
  std::string verdict;
  long v = verify_;
  // When Note saw no verdict, the session is asked directly, if it is still there.
  if (auto* ssl = m ? static_cast<SSL*>(mosquitto_ssl_get(m)) : nullptr; ssl && v == X509_V_OK)
    v = SSL_get_verify_result(ssl);
  // libmosquitto's own host name check fails the verification without saying why.
  if (v == X509_V_ERR_UNSPECIFIED && t.verifyHost)
    verdict = "hostname mismatch: not issued for " + std::string(host);
  else if (v != X509_V_OK)
    verdict = X509_verify_cert_error_string(v);
  // With no verdict code, a logged verification failure still counts as one.
  if (verdict.empty() && log_.find("certificate verify failed") != std::string::npos)
    verdict = "certificate verify failed";
  if (!verdict.empty())
    return "TLS: the broker's certificate could not be verified (" + verdict + ")";
  // With no verdict at all, a TLS error code or any gathered line makes this a TLS failure, and
  // the lines, if there are any, replace the code's text.
  if (rc == MOSQ_ERR_TLS || !log_.empty())
    return "TLS: " + (log_.empty() ? ErrText(rc, err) : log_);
  return ErrText(rc, err);
}

}  // namespace mqtt
