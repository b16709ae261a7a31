#include "tests/support/tls_server.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

namespace vesk::test_support {

namespace {

// Output is discarded, so a failing command shows only through the exception that names it.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test certificates: command failed: " + command);
  }
}

}  // namespace

TestCertificates make_test_certificates(const std::string& dir, const std::string& name) {
  const std::string base = dir + "/" + name;
  TestCertificates out{base + "-ca.pem", base + "-server.pem", base + "-server.key"};
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The CA is self-signed and marked able to sign certificates, so a client given ca_file can
  // verify the server certificate issued from it below.
  run(fmt::format("openssl req -x509 {} -keyout '{}-ca.key' -out '{}' -days 2 -subj '/CN=vesk test {} CA' "
                  "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'",
                  ec, base, out.ca_file, name));
  run(fmt::format("openssl req {} -keyout '{}' -out '{}-server.csr' -subj '/CN=127.0.0.1'", ec, out.key_file, base));
  run(fmt::format("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
                  "extendedKeyUsage=serverAuth\\n' > '{}-ext.cnf'",
                  base));
  run(fmt::format("openssl x509 -req -in '{0}-server.csr' -CA '{1}' -CAkey '{0}-ca.key' -set_serial 2 "
                  "-out '{2}' -days 2 -extfile '{0}-ext.cnf'",
                  base, out.ca_file, out.cert_file));
  return out;
}

struct TlsTestServer::Impl {
  httplib::SSLServer server;
  std::string body;
  int port = 0;
  std::atomic<std::size_t> requests{0};
  std::thread thread;

  Impl(const TestCertificates& c, std::string b)
      : server(c.cert_file.c_str(), c.key_file.c_str()), body(std::move(b)) {}
};

TlsTestServer::TlsTestServer(const TestCertificates& certificates, std::string body)
    : impl_(std::make_unique<Impl>(certificates, std::move(body))) {
  if (!impl_->server.is_valid()) throw std::runtime_error("tls test server: bad certificate or key");
  // The raw Impl pointer stays valid for the handler because the destructor joins the thread
  // before impl_ is destroyed.
  auto handler = [impl = impl_.get()](const httplib::Request&, httplib::Response& response) {
    impl->requests.fetch_add(1);
    response.set_content(impl->body, "text/plain");
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  // Binding before listening makes the port known to base_url before the serving thread starts.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("tls test server: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
}

TlsTestServer::~TlsTestServer() {
  // A stop before the listen loop began would be lost and the join would hang.
  for (int i = 0; i < 2000 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TlsTestServer::base_url() const { return fmt::format("https://127.0.0.1:{}", impl_->port); }

std::size_t TlsTestServer::request_count() const { return impl_->requests.load(); }

}  // namespace vesk::test_support
