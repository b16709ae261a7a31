// What starting the built binary loads and says: the Secret Service libraries
// are neither linked nor opened unless a keychain call finds a session bus,
// libcurl (and OpenSSL, which comes only with it) is neither linked nor opened
// by a command that makes no HTTP client, the binary names no shared object but
// the C library's own (when built to), a machine without a keychain hears
// nothing of it, and one whose keychain fails hears of it once per home, and
// in `vesk doctor` every time.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

#include "e2e_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vesk::e2e::kOwnVariables;
using vesk::e2e::read_file;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace ts = vesk::test_support;

const std::string kWarning = "platform keyring unavailable; falling back to the file layer";
const std::vector<std::string> kSecretServiceLibraries = {"libsecret", "libglib", "libgio", "libgobject"};
const std::string kCurl = "libcurl";
const std::vector<std::string> kOpenSsl = {"libssl", "libcrypto"};

using vesk::e2e::Outcome;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"project", "home", "run", "ld"}) std::filesystem::create_directories(dir_ / sub);
  }

  // The home's configuration names one chat-completions provider: `server`.
  void use_local_server(const ts::ScriptedServer& server) {
    std::ofstream(dir_ / "home" / "config.toml") << "provider = \"local\"\nmodel = \"m\"\n"
                                                  << "[providers.local]\nbase_url = \"" << server.base_url()
                                                  << "/v1\"\nwire = \"chat_completions\"\n";
  }

  // vesk with the default credential store and no session bus: no address,
  // and a runtime directory without a bus socket in it.
  Outcome run(std::vector<std::string> args, Env env = {}) {
    vesk::support::ProcessSpec spec;
    spec.argv = {VESK_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir_ / "project";
    spec.env_remove = kOwnVariables;
    for (const char* name : {"VESK_CREDENTIAL_STORE", "DBUS_SESSION_BUS_ADDRESS", "LD_DEBUG", "LD_DEBUG_OUTPUT"}) {
      spec.env_remove.push_back(name);
    }
    spec.env_set = {{"HOME", (dir_ / "user").string()},
                    {"VESK_HOME", (dir_ / "home").string()},
                    {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                    {"NO_COLOR", "1"}};
    for (auto& kv : env) spec.env_set.push_back(std::move(kv));
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto result = vesk::support::run(std::move(spec), {}, limits);
    if (!result) {
      ADD_FAILURE() << "could not run: " << result.error().message;
      return {};
    }
    return Outcome{result->status.code.value_or(-1), std::move(result->out.bytes), std::move(result->err.bytes)};
  }

  // What the dynamic loader looked for and loaded during one run, dlopen
  // included (LD_DEBUG writes one file per process); the run's own outcome
  // goes to `outcome` when given.
  std::string loader_trace(std::vector<std::string> args, Env env = {}, Outcome* outcome = nullptr) {
    std::filesystem::remove_all(dir_ / "ld");
    std::filesystem::create_directories(dir_ / "ld");
    env.emplace_back("LD_DEBUG", "libs,files");
    env.emplace_back("LD_DEBUG_OUTPUT", (dir_ / "ld" / "trace").string());
    const Outcome o = run(std::move(args), std::move(env));
    EXPECT_EQ(o.status, 0) << o.err;
    if (outcome != nullptr) *outcome = o;
    std::string trace;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "ld")) trace += read_file(entry.path());
    EXPECT_THAT(trace, HasSubstr("libc.so"));  // the trace itself was written
    return trace;
  }

  vesk::test_support::TempDir tmp_{"vesk-startup-e2e"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(Startup, TheLibrariesOpenedOnDemandAreNotLinked) {
  vesk::support::ProcessSpec spec;
  spec.argv = {"readelf", "--dynamic", VESK_BINARY};
  auto result = vesk::support::run(std::move(spec), {}, {});
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->status.code, 0) << result->err.bytes;
  ASSERT_THAT(result->out.bytes, HasSubstr("(NEEDED)"));
  for (const auto& library : kSecretServiceLibraries) EXPECT_THAT(result->out.bytes, Not(HasSubstr(library)));
  EXPECT_THAT(result->out.bytes, Not(HasSubstr(kCurl)));
  for (const auto& library : kOpenSsl) EXPECT_THAT(result->out.bytes, Not(HasSubstr(library)));

#if VESK_LEAN_BINARY
  // Everything else every run needs is in the binary: each shared object named
  // here would cost every start its loading and symbol lookups.
  const std::string& dynamic = result->out.bytes;
  const std::string marker = "Shared library: [";
  std::vector<std::string> needed;
  for (auto at = dynamic.find(marker); at != std::string::npos; at = dynamic.find(marker, at + 1)) {
    const auto from = at + marker.size();
    needed.push_back(dynamic.substr(from, dynamic.find(']', from) - from));
  }
  EXPECT_THAT(needed, ::testing::IsSubsetOf({"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}));
#endif
}

#if VESK_STARTUP_CODE_FIRST
// The code start-up runs sits together at the front: the kernel maps code a
// block of pages around each address first run, so spread over the binary it
// would make nearly all of it resident.
TEST_F(Startup, TheCodeStartUpRunsIsLaidOutTogether) {
  const auto readelf = [](const char* what) {
    vesk::support::ProcessSpec spec;
    spec.argv = {"readelf", "--wide", what, VESK_BINARY};
    vesk::support::RunLimits limits;
    limits.max_output_bytes = std::size_t{1} << 28;  // every symbol of an unstripped build
    auto result = vesk::support::run(std::move(spec), {}, limits);
    EXPECT_TRUE(result && result->out.dropped == 0);
    EXPECT_TRUE(result && result->status.code == 0);
    return result ? std::move(result->out.bytes) : std::string();
  };
  struct Range {
    unsigned long long from = 0, size = 0;
  };
  std::map<std::string, Range> sections;
  std::istringstream section_lines(readelf("--section-headers"));
  for (std::string line; std::getline(section_lines, line);) {
    std::istringstream fields(line.substr(line.find(']') == std::string::npos ? line.size() : line.find(']') + 1));
    std::string name, type, address, offset, size;
    const auto hex = [](const std::string& t) { return t.find_first_not_of("0123456789abcdef") == std::string::npos; };
    if (fields >> name >> type >> address >> offset >> size && hex(address) && hex(size)) {
      sections[name] = Range{std::stoull(address, nullptr, 16), std::stoull(size, nullptr, 16)};
    }
  }
  ASSERT_TRUE(sections.contains(".text.startup_first") && sections.contains(".text"));
  const Range first = sections[".text.startup_first"];
  // Whole components in it, rather than the functions run, would be a good
  // part of the code.
  EXPECT_LT(first.size, (first.size + sections[".text"].size) / 4);

  std::set<std::string> inside;
  std::istringstream symbol_lines(readelf("--syms"));
  for (std::string line; std::getline(symbol_lines, line);) {
    std::istringstream fields(line);
    std::string number, value, size, type, bind, visibility, index, name;
    if (!(fields >> number >> value >> size >> type >> bind >> visibility >> index >> name) || type != "FUNC") continue;
    const auto at = std::stoull(value, nullptr, 16);
    if (at >= first.from && at < first.from + first.size) inside.insert(name);
  }
  for (const char* run_by_every_start : {"main", "_ZN4vesk3cli9run_entryEiPPc"}) {
    EXPECT_TRUE(inside.contains(run_by_every_start)) << run_by_every_start;
  }
}
#endif

TEST_F(Startup, LibcurlIsLoadedOnlyByACommandThatTalksToAServer) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--help"}, {"exec", "--help"}}) {
    const std::string trace = loader_trace(args);
    EXPECT_THAT(trace, Not(HasSubstr(kCurl))) << args.front();
    for (const auto& library : kOpenSsl) EXPECT_THAT(trace, Not(HasSubstr(library))) << args.front();
  }
  // A real turn loads it (so the traces above would show it) and is answered.
  ts::ScriptedServer server;
  use_local_server(server);
  ts::ModelReply reply;
  reply.parts = {ts::text({"loaded"})};
  server.enqueue(ts::chat_completions_stream(reply));
  EXPECT_THAT(loader_trace({"exec", "hi"}, {{"VESK_CREDENTIAL_STORE", "file"}}), HasSubstr("libcurl.so.4"));
  EXPECT_EQ(server.requests().size(), 1u);
}

// GnuTLS comes with libcurl's dependencies but serves nothing vesk sends, so
// it must not set itself up on load; its debug log would show it if it did.
TEST_F(Startup, GnuTlsIsLoadedWithLibcurlButNotSetUp) {
  ts::ScriptedServer server;
  use_local_server(server);
  ts::ModelReply reply;
  reply.parts = {ts::text({"ok"})};
  server.enqueue(ts::chat_completions_stream(reply));
  Outcome turn;
  const std::string trace =
      loader_trace({"exec", "hi"}, {{"VESK_CREDENTIAL_STORE", "file"}, {"GNUTLS_DEBUG_LEVEL", "2"}}, &turn);
  EXPECT_THAT(trace, HasSubstr("libgnutls.so"));
  EXPECT_EQ(turn.out, "ok\n");
  EXPECT_THAT(turn.err, Not(HasSubstr("gnutls[")));
}

TEST_F(Startup, NothingOfTheSecretServiceIsLoadedUnlessAKeychainCallFindsABus) {
  const std::pair<std::string, std::string> bus = {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=vesk-e2e-none"};
  const Env file_store = {{"VESK_CREDENTIAL_STORE", "file"}, bus};
  const std::vector<std::pair<std::string, std::string>> quiet = {
      {"--version", loader_trace({"--version"})},
      {"doctor without a session bus", loader_trace({"doctor"})},
      {"doctor with the file store", loader_trace({"doctor"}, file_store)},
  };
  for (const auto& [label, trace] : quiet) {
    for (const auto& library : kSecretServiceLibraries) EXPECT_THAT(trace, Not(HasSubstr(library))) << label;
  }
  // Where a bus address is given, the keychain probe does open the library:
  // the trace above would show it.
  const std::string probed = loader_trace({"doctor"}, {bus});
  EXPECT_THAT(probed, HasSubstr("libsecret-1.so.0"));
}

TEST_F(Startup, AFailingKeychainIsToldOncePerHomeAndInEveryDoctorReport) {
  ts::ScriptedServer server;
  use_local_server(server);
  ts::ModelReply reply;
  reply.parts = {ts::text({"ok"})};
  for (int i = 0; i < 3; ++i) server.enqueue(ts::chat_completions_stream(reply));

  // No session bus: this machine has no keychain, and the file layer is how
  // credentials are kept. Nothing is said, and nothing noted.
  const Outcome headless = run({"exec", "hi"});
  EXPECT_EQ(headless.status, 0) << headless.err;
  EXPECT_THAT(headless.err, Not(HasSubstr("keyring"))) << headless.err;
  EXPECT_THAT(run({"doctor"}).err, Not(HasSubstr("keyring")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / "state" / "keyring-unavailable"));

  // A bus that does not answer: the keychain there fails, which is said in a
  // plain line, not as a log record.
  const Env bus = {{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=vesk-e2e-none"}};
  const Outcome first = run({"exec", "hi"}, bus);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(count(first.err, kWarning), 1u) << first.err;
  EXPECT_THAT(first.err, HasSubstr("vesk: " + kWarning + " (")) << first.err;
  EXPECT_THAT(first.err, Not(HasSubstr("WARN"))) << first.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "home" / "state" / "keyring-unavailable"));

  const Outcome second = run({"exec", "hi"}, bus);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr(kWarning)));

  for (int i = 0; i < 2; ++i) {
    const Outcome doctor = run({"doctor"}, bus);
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_EQ(count(doctor.err, kWarning), 1u) << doctor.err;
    EXPECT_THAT(doctor.out, Not(HasSubstr(kWarning)));  // the report itself is unchanged
  }

  // A fresh home is told again, and doctor says it once, not twice.
  std::filesystem::remove_all(dir_ / "home" / "state");
  const Outcome fresh = run({"doctor"}, bus);
  EXPECT_EQ(count(fresh.err, kWarning), 1u) << fresh.err;
}

}  // namespace
