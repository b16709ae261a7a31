/*
 * Checks the home layout. The tests cover which file names are secrets in the home and in its mcp
 * directory, and how OwnSecrets treats files opened after the lookup, including when /proc cannot
 * be read. They also compare the three readings of VESK_HOME side by side and check that vendor
 * sign-in file names count as secrets. The environment and the account lookup are lambdas, so each
 * case controls VESK_HOME and HOME exactly.
 */
#include "home-layout/home_layout.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/unique_fd.hpp"
#include "tests/support/files_test_util.hpp"

namespace vesk::home_layout {
namespace {

using support::OwnSecrets;
using support::UniqueFd;
using support::test::put;
using support::test::TempDir;

TEST(OwnSecrets, NamesTheFilesOfTheHomeAndOfItsMcpDirectory) {
  const struct {
    std::string_view name;
    bool in_home;
    bool in_mcp;
  } cases[] = {
      {"credentials.json", true, false}, {"auth.vendor.json", true, true}, {"clients.json", false, true},
      {"auth..json", false, false},      {"config.toml", false, false},   {"credentials.json.lock", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_secret_name(c.name, false), c.in_home) << c.name;
    EXPECT_EQ(is_own_secret_name(c.name, true), c.in_mcp) << c.name;
  }
}

TEST(OwnSecrets, HomeIsVeskHomeWhenSetElseUnderTheUsersHome) {
  const auto env = [](std::optional<std::string> vesk_home) {
    return [vesk_home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "VESK_HOME") return vesk_home;
      if (std::string_view(name) == "HOME") return std::string("/u");
      return std::nullopt;
    };
  };
  const auto no_account = [] { return std::optional<std::string>(); };
  // The accepted value keeps its spaces, while a value that is blank after trimming falls back to
  // HOME.
  EXPECT_EQ(vesk_home_dir(env(" /v "), no_account), " /v ");
  EXPECT_EQ(vesk_home_dir(env(" "), no_account), "/u/.vesk");
  EXPECT_EQ(vesk_home_dir(env(std::nullopt), no_account), "/u/.vesk");
}

// An open file is judged by what was opened: a secret written after the look
// (a sign-in replaces its file whole) is still known by where it lies.
TEST(OwnSecrets, AnOpenFileIsJudgedByItsIdentityAndItsPlace) {
  TempDir t;
  put(t.path(), "home/credentials.json");
  put(t.path(), "home/notes.txt");
  const OwnSecrets secrets = find_own_secrets((t.path() / "home").native());
  // The mcp directory did not exist when find_own_secrets looked, so a clients.json placed there
  // afterwards is not covered.
  put(t.path(), "home/mcp/clients.json");  // the mcp directory came later too: not a place yet
  put(t.path(), "home/auth.late.json");
  // A hard link shares the credentials file's identity, so "copy" is covered although it lies
  // outside the home.
  ASSERT_EQ(::link((t.path() / "home/credentials.json").c_str(), (t.path() / "copy").c_str()), 0);
  const auto open_covered = [&](const char* rel) {
    UniqueFd fd(::open((t.path() / rel).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << rel;
    return secrets.covers_open(fd.get());
  };
  EXPECT_TRUE(open_covered("home/credentials.json"));
  EXPECT_TRUE(open_covered("copy"));
  // auth.late.json was written after the lookup but lies directly in the home, so its name and
  // place cover it.
  EXPECT_TRUE(open_covered("home/auth.late.json"));
  EXPECT_FALSE(open_covered("home/notes.txt"));
  EXPECT_FALSE(open_covered("home/mcp/clients.json"));
  EXPECT_TRUE(secrets.covers_path((t.path() / "copy").native()));
  // Without a home, even the real credentials file is not covered.
  EXPECT_FALSE(find_own_secrets(std::nullopt).covers_path((t.path() / "home/credentials.json").native()));
}

// Where the open file lies is read from /proc; when that cannot be read, the
// file is taken for a secret rather than shown.
TEST(OwnSecrets, AnOpenFileWhosePlaceCannotBeReadIsCovered) {
  TempDir t;
  put(t.path(), "home/notes.txt");
  const OwnSecrets secrets = find_own_secrets((t.path() / "home").native());
  put(t.path(), "home/auth.late.json");
  UniqueFd fd(::open((t.path() / "home/auth.late.json").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(secrets.covers_open(fd.get()));
  // In a mount namespace of its own, with an empty directory over /proc.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child makes its mounts private so that the tmpfs over /proc stays out of the parent's
    // namespace. Exit code 2 means this setup failed, which is reported as a skip rather than a
    // failure.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(2);
    }
    ::_exit(secrets.covers_open(fd.get()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace to hide /proc in";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not covered";
}

// The three readings of the home side by side: where they part is where their
// users have always been told different things.
TEST(HomeLayout, EachReadingOfTheHome) {
  const struct {
    std::optional<std::string> vesk_home;
    std::string user_home;
    std::optional<std::string> readers;
    std::optional<std::string> configured;  // none: no user's home
    std::optional<std::string> log;
  } cases[] = {
      {std::nullopt, "/u", "/u/.vesk", "/u/.vesk", "/u/.vesk"},
      {std::nullopt, "/u/", "/u/.vesk", "/u/.vesk", "/u/.vesk"},
      {std::nullopt, "/", "/.vesk", "/.vesk", "/.vesk"},
      {"/v", "/u", "/v", "/v", "/v"},
      {" /v ", "/u", " /v ", " /v ", std::nullopt},
      {"", "/u", "/u/.vesk", "", "/u/.vesk"},
      {"rel", "/u", "rel", "rel", std::nullopt},
  };
  const auto no_account = [] { return std::optional<std::string>(); };
  for (const auto& c : cases) {
    const auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "VESK_HOME") return c.vesk_home;
      if (std::string_view(name) == "HOME") return c.user_home;
      return std::nullopt;
    };
    const std::string label = c.vesk_home.value_or("(unset)") + " " + c.user_home;
    EXPECT_EQ(vesk_home_dir(env, no_account), c.readers) << label;
    const auto configured = configured_home(env, no_account);
    ASSERT_TRUE(configured) << label;
    EXPECT_EQ(*configured, c.configured) << label;
    // Relative ones are taken from the current directory.
    if (c.log) {
      EXPECT_EQ(log_home(env), c.log) << label;
    }
  }
  // With neither VESK_HOME nor HOME, and no account home, the readers get none and the
  // configuration gets an error.
  const auto nothing = [](const char*) { return std::optional<std::string>(); };
  EXPECT_EQ(vesk_home_dir(nothing, no_account), std::nullopt);
  EXPECT_FALSE(configured_home(nothing, no_account));
}

TEST(HomeLayout, ARelativeHomeForTheLogIsTakenFromTheCurrentDirectory) {
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VESK_HOME") return std::string("rel");
    return std::nullopt;
  };
  // HOME is unset here, which does not matter, because an accepted VESK_HOME is used before the
  // user's home is looked up.
  EXPECT_EQ(log_home(env), (std::filesystem::current_path() / "rel").string());
}

TEST(HomeLayout, AVendorsSignInIsOneOfTheHomesSecrets) {
  EXPECT_EQ(vendor_auth_file("zozi"), "auth.zozi.json");
  // Names built by vendor_auth_file pass the auth.*.json rule, so each new vendor's sign-in is
  // secret with no list to update.
  EXPECT_TRUE(is_own_secret_name(vendor_auth_file("zozi"), false));
  EXPECT_TRUE(is_own_secret_name(kCredentialsFile, false));
}

}  // namespace
}  // namespace vesk::home_layout
