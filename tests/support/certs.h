// Certificates for TLS tests, made with the openssl command at test time in a temporary
// directory (removed by the destructor):
//
//   auto pki = testsupport::TestPki::Make();   // nullptr (after printing why) when openssl failed
//   pki->Path("ca.pem");
//
// Files (PEM): ca.pem/ca.key (the test CA), other-ca.pem (a CA that signed nothing here),
// server.pem/server.key (signed by ca, subjectAltName 127.0.0.1 and localhost),
// elsewhere.pem/elsewhere.key (signed by ca, for broker.example only), client.pem/client.key
// (signed by ca, CN "driver"), client-enc.key (the same key encrypted with kKeyPassphrase).
// Takes about a second (RSA 2048 keys). Use from one thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace testsupport {

class TestPki {
 public:
  static constexpr const char* kKeyPassphrase = "Pass-Phrase-7f3c9e";

  static std::unique_ptr<TestPki> Make() {
    std::unique_ptr<TestPki> p(new TestPki());
    std::string tmpl = (std::filesystem::temp_directory_path() / "pki-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return nullptr;
    p->dir_ = tmpl;
    std::ofstream(p->dir_ + "/server.ext")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
    std::ofstream(p->dir_ + "/elsewhere.ext")
        << "subjectAltName=DNS:broker.example\nextendedKeyUsage=serverAuth\n";
    std::ofstream(p->dir_ + "/client.ext") << "extendedKeyUsage=clientAuth\n";
    const std::string script =
        "set -e; cd '" + p->dir_ +
        "'; exec >openssl.log 2>&1\n"
        "ca() { openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj \"/CN=$1\" "
        "-keyout $2.key -out $2.pem; }\n"
        "leaf() { openssl req -newkey rsa:2048 -nodes -subj \"/CN=$1\" -keyout $2.key -out "
        "$2.csr; openssl x509 -req -in $2.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile $3 -out $2.pem; }\n"
        "ca 'Test CA' ca; ca 'Other CA' other-ca\n"
        "leaf 127.0.0.1 server server.ext; leaf broker.example elsewhere elsewhere.ext\n"
        "leaf driver client client.ext\n"
        "openssl pkey -in client.key -aes256 -passout pass:" +
        std::string(kKeyPassphrase) + " -out client-enc.key\n";
    std::ofstream(p->dir_ + "/make.sh") << script;
    if (std::system(("/bin/sh '" + p->dir_ + "/make.sh'").c_str()) != 0) {
      std::ifstream log(p->dir_ + "/openssl.log");
      std::cerr << "openssl failed:\n" << log.rdbuf();
      return nullptr;
    }
    return p;
  }
  ~TestPki() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  TestPki() = default;
  std::string dir_;
};

}  // namespace testsupport
