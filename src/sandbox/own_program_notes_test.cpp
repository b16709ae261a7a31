#include "sandbox/own_program_notes.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const NoteContext kOffline{false, "/home/u", "/home/u/.vesk"};
const NoteContext kOnline{true, "/home/u", "/home/u/.vesk"};

struct NoteCase {
  const char* name;
  NoteContext context;
  OwnProgramKind kind;
  std::string said;
  std::vector<std::string> holds;  // every one of these is in the note
  std::vector<std::string> lacks;  // none of these is
};

// Each note tells what the program reported, what that suggests, and a way
// through that works for what kind of program it is.
TEST(OwnProgramNotes, AFailureTellsWhatWasReportedAndAWayThrough) {
  using Kind = OwnProgramKind;
  const std::string network = "`network_access = true` under `[sandbox_workspace_write]`";
  const std::string user_way = "`vesk mcp add --scope user`";
  const NoteCase cases[] = {
      {"a name that does not resolve, offline",
       kOffline,
       Kind::mcp_server,
       "socket.gaierror: [Errno -3] Temporary failure in name resolution",
       {"reported \"Temporary failure in name resolution\", which suggests it needs the network", network, user_way},
       {}},
      {"an unreachable network is quoted, not asserted",
       kOffline,
       Kind::hook,
       "curl: (7) Network is unreachable",
       {"without the network and reported \"Network is unreachable\"", network, "$VESK_HOME/plugins"},
       {"refused it the network"}},
      {"online, a name that does not resolve is not the sandbox's doing",
       kOnline,
       Kind::mcp_server,
       "Temporary failure in name resolution",
       {"network on"},
       {"network_access"}},
      {"an editor's server is told to install its package",
       kOffline,
       Kind::editor_server,
       "npm ERR! code EAI_AGAIN",
       {"install its package", "in place of `npx -y <package>`", network},
       {"mcp.json"}},
      {"a write to a plain directory may be a writable root",
       kOffline,
       Kind::hook,
       "touch: cannot touch '/srv/reports/out.txt': Read-only file system",
       {"a write outside the writable roots (/srv/reports/out.txt)", "add /srv/reports to `writable_roots`"},
       {}},
      {"a write from a shell redirection names its path too",
       kOffline,
       Kind::hook,
       "sh: 1: cannot create /srv/reports/x: Read-only file system",
       {"add /srv/reports to `writable_roots`"},
       {}},
      {"the npm cache is never a writable root",
       kOffline,
       Kind::mcp_server,
       "npm ERR! EROFS: read-only file system, mkdir '/home/u/.npm/_cacache'",
       {"(/home/u/.npm/_cacache)", "where programs keep code", "run it as yourself instead", user_way},
       {"writable_roots`", "add /"}},
      {"nor a cache under ~/.cache",
       kOffline,
       Kind::hook,
       "OSError: [Errno 30] Read-only file system: '/home/u/.cache/pip/http'",
       {"run it as yourself instead"},
       {"writable_roots`"}},
      {"nor site-packages",
       kOffline,
       Kind::hook,
       "error: [Errno 30] Read-only file system: '/opt/py/lib/python3.11/site-packages/x.py'",
       {"run it as yourself instead"},
       {"writable_roots`"}},
      {"nor the home directory itself",
       kOffline,
       Kind::hook,
       "touch: cannot touch '/home/u/notes.txt': Read-only file system",
       {"run it as yourself instead"},
       {"writable_roots`"}},
      {"nor vesk's home",
       kOffline,
       Kind::hook,
       "touch: cannot touch '/home/u/.vesk/hooked': Read-only file system",
       {"run it as yourself instead"},
       {"writable_roots`"}},
      {"nor the root directory",
       kOffline,
       Kind::hook,
       "touch: cannot touch '/x': Read-only file system",
       {"run it as yourself instead"},
       {"writable_roots`"}},
      {"a write to an unknown place names no writable root",
       kOffline,
       Kind::hook,
       "touch: Read-only file system",
       {"a write outside the writable roots: to run it as yourself", "$VESK_HOME/plugins"},
       {"writable_roots`"}},
      {"a socket refused, offline",
       kOffline,
       Kind::mcp_server,
       "socket: Operation not permitted",
       {"reported \"Operation not permitted\"", "a socket or a system call", network},
       {}},
      {"a socket refused, online",
       kOnline,
       Kind::mcp_server,
       "socket: Operation not permitted",
       {"keeps these from every command", user_way},
       {"network_access"}},
      {"nothing recognised, offline: it ran without the network and the ways through",
       kOffline,
       Kind::mcp_server,
       "connection closed",
       {"it ran inside the sandbox without the network", network, user_way},
       {"reported"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note = failure_note(c.context, c.kind, c.said);
    for (const auto& h : c.holds) EXPECT_THAT(note, HasSubstr(h));
    for (const auto& l : c.lacks) EXPECT_THAT(note, Not(HasSubstr(l)));
  }
  EXPECT_EQ(refusal_note(kOffline, Kind::hook, "exit 3: lint failed"), std::nullopt);
}

// A call of a running server that failed gets a note only with the network
// off and only for what a missing network gives.
TEST(OwnProgramNotes, ACallFailureIsNotedOnlyForWhatAMissingNetworkGives) {
  using Kind = OwnProgramKind;
  const struct {
    const char* name;
    NoteContext context;
    std::string said;
    std::optional<std::string> holds;  // none: no note
  } cases[] = {
      {"a database on localhost", kOffline, "connect ECONNREFUSED 127.0.0.1:5432",
       "localhost is the sandbox's own and nothing listens on it"},
      {"a socket", kOffline, "[Errno 1] Operation not permitted", "reported \"Operation not permitted\""},
      {"a name", kOffline, "getaddrinfo ENOTFOUND api.example.com", "`network_access = true`"},
      {"online", kOnline, "connect ECONNREFUSED 127.0.0.1:5432", std::nullopt},
      {"an error of the tool's own", kOffline, "no such table: users", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto note = call_note(c.context, Kind::mcp_server, c.said);
    if (!c.holds) {
      EXPECT_EQ(note, std::nullopt);
      continue;
    }
    ASSERT_TRUE(note);
    EXPECT_THAT(*note, HasSubstr(*c.holds));
    EXPECT_THAT(*note, HasSubstr("vesk mcp add --scope user"));
  }
}

// A link does not hide a code cache: the directory is judged as it resolves.
TEST(OwnProgramNotes, ALinkToACodeCacheIsJudgedAsTheCache) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".npm/_cacache");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(home / ".npm", dir.path() / "elsewhere/cache");
  const NoteContext context{false, home.string(), std::nullopt};
  const std::string said =
      "EROFS: read-only file system, open '" + (dir.path() / "elsewhere/cache/_cacache/x").string() + "'";
  const std::string note = failure_note(context, OwnProgramKind::hook, said);
  EXPECT_THAT(note, HasSubstr("run it as yourself instead"));
  EXPECT_THAT(note, Not(HasSubstr("writable_roots`")));
}

}  // namespace
}  // namespace vesk::sandbox
