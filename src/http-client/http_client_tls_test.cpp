/*
 * Tests that the HTTP client's TLS trust follows its CA settings: a server signed by an unknown
 * authority fails at connect, an extra CA file is trusted, and that file adds to the system roots
 * rather than replacing them. An extra CA file that holds no certificate, or is missing, is
 * refused when the client is created. Two certificate sets, a and b, are made once per suite in a
 * temporary directory and shared by all tests. Each test starts its own TLS server with one set
 * and fetches through the fetch helper.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "http-client/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_server.hpp"

namespace vesk::http_client {
namespace {

using test_support::make_test_certificates;
using test_support::TestCertificates;
using test_support::TlsTestServer;

class HttpClientTls : public ::testing::Test {
 protected:
  // Runs once before any test; tmp_ must exist first because dir_ and both certificate sets are
  // made under it.
  static void SetUpTestSuite() {
    tmp_.emplace("vesk-tls");
    dir_ = tmp_->str();
    a_ = new TestCertificates(make_test_certificates(dir_, "a"));
    b_ = new TestCertificates(make_test_certificates(dir_, "b"));
  }
  // Releases in the reverse of setup order: the certificate sets first, then the temporary
  // directory object they were written into.
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    tmp_.reset();
  }

  // Works on a copy with proxy lookup off, so the caller's settings stay as given. A creation
  // error is passed through unchanged so tests can check its kind. Only send errors are retried,
  // at most twice; any other failure, such as a connect error for an untrusted certificate,
  // returns at once.
  static std::expected<std::string, HttpError> fetch(const HttpClientSettings& settings, const std::string& url) {
    HttpClientSettings s = settings;
    s.proxy_from_environment = false;
    auto client = HttpClient::create(s);
    if (!client) return std::unexpected(client.error());
    HttpRequest request;
    request.url = url + "/v1/models";
    auto response = (*client)->send(request, {});
    // The test server sometimes drops a fresh connection when the machine is
    // very busy; that says nothing about trust, so such a drop is tried again.
    for (int retry = 0; retry < 2 && !response && response.error().kind == HttpErrorKind::send; ++retry) {
      response = (*client)->send(request, {});
    }
    if (!response) return std::unexpected(response.error());
    return response->read_all({});
  }

  static inline std::optional<test_support::TempDir> tmp_;
  static inline std::string dir_;
  static inline TestCertificates* a_ = nullptr;
  static inline TestCertificates* b_ = nullptr;
};

// The handshake fails before any HTTP request is written, so the server must have counted none.
TEST_F(HttpClientTls, UnknownAuthorityIsAConnectFailure) {
  TlsTestServer server(*a_, "hello");
  auto got = fetch({}, server.base_url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::connect) << got.error().message;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTls, ExtraCaFileIsTrusted) {
  TlsTestServer server(*a_, "hello");
  HttpClientSettings settings;
  settings.extra_ca_file = a_->ca_file;
  auto got = fetch(settings, server.base_url());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "hello");
}

TEST_F(HttpClientTls, ExtraCaFileAddsToTheSystemRootsInsteadOfReplacingThem) {
  // B's CA stands in for the system roots, A's is the extra file: both servers
  // must be trusted by one client.
  TlsTestServer server_a(*a_, "from a");
  TlsTestServer server_b(*b_, "from b");
  HttpClientSettings both;
  both.system_ca_file = b_->ca_file;
  both.extra_ca_file = a_->ca_file;
  auto from_a = fetch(both, server_a.base_url());
  auto from_b = fetch(both, server_b.base_url());
  ASSERT_TRUE(from_a) << from_a.error().message;
  ASSERT_TRUE(from_b) << from_b.error().message;
  EXPECT_EQ(*from_a, "from a");
  EXPECT_EQ(*from_b, "from b");

  // And without the extra file, B's roots alone do not trust A.
  HttpClientSettings system_only;
  system_only.system_ca_file = b_->ca_file;
  EXPECT_FALSE(fetch(system_only, server_a.base_url()));
  EXPECT_TRUE(fetch(system_only, server_b.base_url()));
}

// A file with no PEM certificate and a path that does not exist must both fail in create with
// invalid_request, before any connection is tried.
TEST_F(HttpClientTls, ExtraCaFileWithoutCertificatesIsRefusedAtCreation) {
  std::string empty = dir_ + "/empty.pem";
  std::ofstream(empty) << "not a certificate\n";
  for (const std::string& path : {empty, dir_ + "/missing.pem"}) {
    HttpClientSettings settings;
    settings.extra_ca_file = path;
    auto client = HttpClient::create(settings);
    ASSERT_FALSE(client) << path;
    EXPECT_EQ(client.error().kind, HttpErrorKind::invalid_request);
  }
}

}  // namespace
}  // namespace vesk::http_client
