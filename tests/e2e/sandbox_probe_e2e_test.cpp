// What runs before the first model request. The built binary runs in a
// temporary home against the scripted vendor server; a stand-in bwrap,
// mounted over /usr/bin/bwrap in a private mount namespace (made by the real
// bwrap), counts the sandbox probes, and an inotify watch on the OpenSSL
// configuration vesk is pointed at shows whether TLS was set up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "support/process.hpp"
#include "tests/support/open_watch.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/tls_server.hpp"
#include "tests/support/vendor_streams.hpp"
#include "tests/support/temp_dir.hpp"

// Named, so its helpers do not meet those of the other file in this
// program's unity batch.
namespace vesk::e2e::sandbox_probe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesk::test_support;
using vesk::e2e::kOwnVariables;
using vesk::e2e::mode_of;

using vesk::e2e::kDeadline;
constexpr const char* kBwrap = "/usr/bin/bwrap";

using vesk::e2e::Outcome;

class FirstRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    fs::create_directories(home_);
    fs::create_directories(project_);
    fake_bwrap_ = dir_ / "bwrap";
    std::ofstream(fake_bwrap_) << "#!/bin/sh\necho \"$@\" >> '" << (dir_ / "bwrap-runs").string() << "'\nexit 0\n";
    fs::permissions(fake_bwrap_, fs::perms::owner_all);
  }

  void configure(const std::string& extra) {
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                         << extra << "\n[providers.x]\nbase_url = \"" << server_.base_url()
                                         << "/v1\"\nwire = \"chat_completions\"\n";
  }

  // vesk with `args`; with `fake_bwrap` it sees the stand-in at /usr/bin/bwrap.
  Outcome run(std::vector<std::string> args, bool fake_bwrap,
              std::vector<std::pair<std::string, std::string>> env = {}) {
    vesk::support::ProcessSpec spec;
    if (fake_bwrap) spec.argv = {kBwrap, "--dev-bind", "/", "/", "--bind", fake_bwrap_.string(), kBwrap, "--"};
    spec.argv.push_back(VESK_BINARY);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = project_;
    spec.env_remove = kOwnVariables;
    spec.env_remove.push_back("OPENSSL_CONF");
    spec.env_set = {{"HOME", (dir_ / "user").string()},
                    {"VESK_HOME", home_.string()},
                    {"VESK_CREDENTIAL_STORE", "file"}};
    spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + kDeadline;
    auto result = vesk::support::run(std::move(spec), {}, limits);
    if (!result) {
      ADD_FAILURE() << "could not run vesk: " << result.error().message;
      return {};
    }
    return Outcome{result->status.code.value_or(-1), std::move(result->out.bytes), std::move(result->err.bytes)};
  }

  Outcome text_turn() {
    ModelReply reply;
    reply.parts = {text({"ok"})};
    reply.usage = WireTokens{.input = 1, .output = 1};
    server_.enqueue(chat_completions_stream(reply));
    return run({"exec", "hi"}, true);
  }

  int probes() const {
    std::ifstream in(dir_ / "bwrap-runs");
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  // The stand-in can only be mounted where a bwrap is installed, by a bwrap
  // that may make mount namespaces here.
  bool can_stand_in() {
    if (::access(kBwrap, X_OK) != 0) return false;
    vesk::support::ProcessSpec spec;
    spec.argv = {kBwrap, "--dev-bind", "/", "/", "--bind", fake_bwrap_.string(), kBwrap, "--", kBwrap};
    auto ran = vesk::support::run(std::move(spec), {}, {});
    const bool ok = ran && ran->status.success() && probes() == 1;
    fs::remove(dir_ / "bwrap-runs");
    return ok;
  }

  fs::path record() const { return home_ / "cache" / "sandbox_probe.json"; }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-startup"};
  fs::path dir_ = tmp_.path();
  fs::path home_;
  fs::path project_;
  fs::path fake_bwrap_;
};

TEST_F(FirstRequest, ATextOnlyTurnStartsNoBwrapOnceTheProbeIsRemembered) {
  if (!can_stand_in()) GTEST_SKIP() << "no bwrap that can make a mount namespace here";
  configure("sandbox_mode = \"workspace_write\"\n");

  const Outcome first = text_turn();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "ok\n");
  EXPECT_EQ(probes(), 1);
  EXPECT_EQ(mode_of(record()), 0600u);

  const Outcome second = text_turn();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "ok\n");
  EXPECT_EQ(probes(), 1);

  // Another bwrap (here: the same file, modified) is probed again.
  const struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fake_bwrap_.c_str(), times, 0), 0);
  const Outcome third = text_turn();
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(probes(), 2);
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(FirstRequest, DoctorProbesTheSandboxEveryTimeAndLaterRunsTrustIt) {
  if (!can_stand_in()) GTEST_SKIP() << "no bwrap that can make a mount namespace here";
  configure("sandbox_mode = \"read_only\"\n");

  for (int i = 1; i <= 2; ++i) {
    const Outcome doctor = run({"doctor"}, true);
    ASSERT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_EQ(probes(), i);
  }
  const Outcome turn = text_turn();
  ASSERT_EQ(turn.status, 0) << turn.err;
  EXPECT_EQ(probes(), 2);
}

// Where commands cannot be confined every command that would run one stops;
// the doctor reports why among what it resolved, and succeeds.
TEST_F(FirstRequest, DoctorReportsASandboxThatCannotBeSetUp) {
  if (!can_stand_in()) GTEST_SKIP() << "no bwrap that can make a mount namespace here";
  std::ofstream(fake_bwrap_, std::ios::trunc) << "#!/bin/sh\necho 'bwrap: no user namespaces here' >&2\nexit 1\n";
  configure("sandbox_mode = \"workspace_write\"\n");

  const Outcome turn = text_turn();
  EXPECT_EQ(turn.status, 1);
  EXPECT_NE(turn.err.find("setting up the command sandbox"), std::string::npos) << turn.err;

  const Outcome doctor = run({"doctor"}, true);
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  const std::string expected_head = "workspace: " + project_.string() + "\nhome:      " + home_.string() +
                                    "\nmodel:     x / test-model\n"
                                    "sandbox:   cannot be set up \xE2\x80\x94 sandbox_mode = \"workspace_write\" "
                                    "cannot be enforced here: ";
  EXPECT_TRUE(doctor.out.starts_with(expected_head)) << doctor.out;
  EXPECT_NE(doctor.out.find("(bwrap: no user namespaces here)"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("\nconfig layers:\n  " + (home_ / "config.toml").string() + "\n"), std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("\nproviders:\n"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("\n  x: no credentials required\n"), std::string::npos) << doctor.out;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FirstRequest, ComposingSetsUpTlsOnlyForAnHttpsRouteThatNeedsIt) {
  const fs::path openssl_conf = dir_ / "openssl.cnf";
  std::ofstream(openssl_conf) << "# read when OpenSSL is set up\n";
  OpenWatch watch(openssl_conf);
  ASSERT_TRUE(watch.watching());
  const std::vector<std::pair<std::string, std::string>> env = {{"OPENSSL_CONF", openssl_conf.string()}};

  // Plain http routes only (the built-in vendors' https routes send nothing
  // while composing).
  configure("sandbox_mode = \"danger_full_access\"\n");
  const Outcome plain = run({"doctor"}, false, env);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(watch.opens(), 0u);

  // An https route with a CA file of its own reads it with OpenSSL at once,
  // so the watch does see a set-up.
  const TestCertificates certificates = make_test_certificates(dir_.string(), "route");
  std::ofstream(home_ / "config.toml", std::ios::app)
      << "\n[providers.own]\nbase_url = \"https://127.0.0.1:1/v1\"\nca_cert_path = \"" << certificates.ca_file
      << "\"\n";
  const Outcome own_ca = run({"doctor"}, false, env);
  ASSERT_EQ(own_ca.status, 0) << own_ca.err;
  EXPECT_GE(watch.opens(), 1u);
}

}  // namespace
}  // namespace vesk::e2e::sandbox_probe
