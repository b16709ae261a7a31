// TLS pieces for tests: a throwaway certificate authority with a server
// certificate for 127.0.0.1 (made with the openssl command), and a small
// HTTPS server that answers every request with one fixed body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vesk::test_support {

struct TestCertificates {
  std::string ca_file;    // the CA certificate (PEM)
  std::string cert_file;  // the server certificate for 127.0.0.1 and localhost, signed by the CA
  std::string key_file;   // the server's private key
};

// Writes a new CA and server certificate under `dir` (file names start with
// `name`). Throws std::runtime_error when the openssl command fails.
TestCertificates make_test_certificates(const std::string& dir, const std::string& name);

class TlsTestServer {
 public:
  // Serves https://127.0.0.1:<port>/ with status 200 and `body` for any GET or
  // POST; throws std::runtime_error when it cannot start.
  TlsTestServer(const TestCertificates& certificates, std::string body);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::string base_url() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::test_support
