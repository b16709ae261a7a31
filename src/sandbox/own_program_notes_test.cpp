/*
 * Tests the notes vesk writes when a confined hook or MCP server fails, by feeding message text
 * and a NoteContext to failure_note, refusal_note and call_note and checking for phrases that must
 * or must not appear. Cases run in tables under SCOPED_TRACE, so a failing check names its case.
 * The tests vary whether the network was on, the program's kind, whether the writable roots are
 * known, and the ConfinementReason that confined it. Most cases touch no files; only the last one
 * builds real directories and a link, because a link is judged by where it resolves.
 */
#include "sandbox/own_program_notes.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/own_programs.hpp"
#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// No writable roots and no reason are given, so a "Read-only file system" write has an unknown
// target and is judged only by its path, while a "Permission denied" gets no note at all.
const NoteContext kOffline{false, "/home/u", "/home/u/.vesk"};
const NoteContext kOnline{true, "/home/u", "/home/u/.vesk"};

// One table row: the note must hold every string in `holds` and none of those in `lacks`.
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
  // Each row's expected text follows from the code paths. For example, '/srv/reports/out.txt' is
  // not a directory, so its parent /srv/reports is tested as a code place, isn't one, and is
  // offered as a writable root. '/home/u/notes.txt' gives /home/u, which holds the home itself.
  // '/x' gives the root directory. Text with no slash names no path and gets the general wording.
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
  // Every row goes through failure_note, which falls back to a description of where the program
  // ran when no refusal is recognised.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note = failure_note(c.context, c.kind, c.said);
    for (const auto& h : c.holds) EXPECT_THAT(note, HasSubstr(h));
    for (const auto& l : c.lacks) EXPECT_THAT(note, Not(HasSubstr(l)));
  }
  // An error of the program's own matches no sign in any list, so refusal_note gives nothing.
  EXPECT_EQ(refusal_note(kOffline, Kind::hook, "exit 3: lint failed"), std::nullopt);
}

// A call of a running server that failed gets a note for what a missing
// network gives, with the network off, and for a write the sandbox refused.
TEST(OwnProgramNotes, ACallFailureIsNotedForAMissingNetworkOrARefusedWrite) {
  using Kind = OwnProgramKind;
  // Every row here is an MCP server with no reason set, so each note's way to run it as the person
  // is the `.mcp.json` registration, which the check after the tables depends on.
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
      {"a refused write, online too", kOnline, "OSError: [Errno 30] Read-only file system: '/srv/reports/x.log'",
       "it runs inside the sandbox and reported \"Read-only file system\", which suggests a write outside the "
       "writable roots (/srv/reports/x.log)"},
  };
  // "getaddrinfo ENOTFOUND" reports "getaddrinfo", because the first sign in list order that the
  // text holds is the one quoted, not the first one in the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto note = call_note(c.context, Kind::mcp_server, c.said);
    // With the network on, ECONNREFUSED and socket signs give no note; only a refused write is
    // noted whatever the network.
    if (!c.holds) {
      EXPECT_EQ(note, std::nullopt);
      continue;
    }
    ASSERT_TRUE(note);
    EXPECT_THAT(*note, HasSubstr(*c.holds));
    EXPECT_THAT(*note, HasSubstr("vesk mcp add --scope user"));
  }
}

// The note says why the program ran confined, as the listings do, and
// offers only the ways through that undo it.
TEST(OwnProgramNotes, ANoteNamesWhatConfinedItAndOnlyTheWaysThatUndoIt) {
  using Kind = OwnProgramKind;
  using Rule = ConfinementReason::Rule;
  // Only the rule is set here. With defined_by_project, a hook is told to move its plugin under
  // `$VESK_HOME/plugins`, as it would be with no reason at all.
  const ConfinementReason project{.rule = Rule::defined_by_project};
  const ConfinementReason names{.rule = Rule::names, .word = "/w/check.py", .path = "/w/check.py", .place = "/w"};
  const ConfinementReason variable{
      .rule = Rule::environment_names, .word = "PYTHONPATH", .path = "/w/lib", .place = "/w"};
  const ConfinementReason program{.rule = Rule::path_program, .word = "fmt", .path = "/w/bin/fmt", .place = "/w"};
  // Like `names`, but its place is a directory where an earlier session ran. The "because" wording
  // in the note comes from ConfinementReason::reason.
  const ConfinementReason earlier{.rule = Rule::names,
                                  .word = "/t/scripts/srv.py",
                                  .path = "/t/scripts/srv.py",
                                  .place = "/t",
                                  .place_kind = PlaceKind::earlier_session};
  // Copies the offline context and points it at the reason. The reasons above must outlive each
  // context built from them, and they do, since all live for the whole test.
  const auto offline = [](const ConfinementReason& why) {
    NoteContext context = kOffline;
    context.why = &why;
    return context;
  };
  const std::string network = "`network_access = true`";
  const std::string unreachable = "curl: (6) Could not resolve host: example.com";
  const NoteCase cases[] = {
      {"the project's hook is told to become the person's own",
       offline(project),
       Kind::hook,
       unreachable,
       {"it ran inside the sandbox (because it is defined by the project) without the network and reported", network,
        "to run it as yourself, install its plugin under `$VESK_HOME/plugins`"},
       {}},
      {"a plugin of the person's that names the workspace is not told to move where it is",
       offline(names),
       Kind::hook,
       unreachable,
       {"(because its command line names /w/check.py, which lies in this session's writable root /w)", network,
        "to run it as yourself, keep what its command line names outside /w"},
       {"$VESK_HOME/plugins"}},
      {"nor when it failed without a word",
       offline(names),
       Kind::hook,
       "",
       {"(because its command line names /w/check.py", "keep what its command line names outside /w"},
       {"$VESK_HOME/plugins"}},
      {"a variable that names the workspace",
       offline(variable),
       Kind::mcp_server,
       unreachable,
       {"its variable PYTHONPATH names a path", "have its variable PYTHONPATH name nothing in /w"},
       {".mcp.json"}},
      {"a program PATH finds in the workspace",
       offline(program),
       Kind::mcp_server,
       unreachable,
       {"PATH finds its program at /w/bin/fmt", "install `fmt` outside /w, or name it by a path outside it"},
       {".mcp.json"}},
      {"code where an earlier session ran; a refused write offers no network",
       offline(earlier),
       Kind::mcp_server,
       "OSError: [Errno 30] Read-only file system: '/t/scripts/helper.log'",
       {"(because its command line names /t/scripts/srv.py, which lies in a directory where an earlier vesk session "
        "ran, /t)",
        "a write outside the writable roots (/t/scripts/helper.log)", "keep what its command line names outside /t"},
       {"network"}},
  };
  // The empty message in one row reaches the fallback note, which still offers the network ways
  // along with the reason-specific way to run it as yourself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note = failure_note(c.context, c.kind, c.said);
    for (const auto& h : c.holds) EXPECT_THAT(note, HasSubstr(h));
    for (const auto& l : c.lacks) EXPECT_THAT(note, Not(HasSubstr(l)));
  }
}

// With the sandbox's writable roots known, a refused write says why its place
// is read-only: outside every root, kept read-only inside one, or in a
// read-only sandbox. A denial ("Permission denied") is the sandbox's only
// where it keeps the path read-only.
TEST(OwnProgramNotes, ARefusedWriteSaysWhyItsPlaceIsReadOnly) {
  using Kind = OwnProgramKind;
  // /w keeps /w/.git read-only, and /tmp keeps nothing. These drive target_of's kept_in_root,
  // writable and outside_roots cases.
  NoteContext roots = kOffline;
  roots.writable = std::vector<WritableRoot>{{.root = "/w", .read_only_paths = {"/w/.git"}},
                                             {.root = "/tmp", .read_only_paths = {}}};
  // An empty root list, unlike an absent one, means a read-only sandbox, where every refused write
  // is the sandbox's.
  NoteContext read_only = kOffline;
  read_only.writable = std::vector<WritableRoot>{};
  const struct {
    const char* name;
    // Held by reference, the contexts outlive the table because they are locals of this test.
    const NoteContext& context;
    std::string said;
    std::vector<std::string> holds;  // none: no note
    std::vector<std::string> lacks;
  } cases[] = {
      {"outside the roots",
       roots,
       "touch: cannot touch '/srv/reports/out.txt': Read-only file system",
       {"a write outside the writable roots (/srv/reports/out.txt; the writable roots are /w, /tmp)",
        "add /srv/reports to `writable_roots`"},
       {"network_access"}},
      {"kept read-only inside a root",
       roots,
       "error: could not lock config file /w/.git/config: Read-only file system",
       {"a write to /w/.git/config, which lies in /w/.git, kept read-only inside the writable root /w",
        "to run it as yourself"},
       {"`writable_roots`", "network_access"}},
      {"a denial outside the roots",
       roots,
       "PermissionError: [Errno 13] Permission denied: '/srv/reports/out.txt'",
       {"reported \"Permission denied\"", "(/srv/reports/out.txt; the writable roots are /w, /tmp)"},
       {}},
      {"a denial inside a root is not the sandbox's",
       roots,
       "sh: 1: cannot create /w/src/out.txt: Permission denied",
       {},
       {}},
      {"a denial where the roots are not known is not told",
       kOffline,
       "PermissionError: [Errno 13] Permission denied: '/srv/reports/out.txt'",
       {},
       {}},
      {"vesk's home, shown read-only wherever it lies",
       roots,
       "touch: cannot touch '/home/u/.vesk/hooked': Read-only file system",
       {"a write to /home/u/.vesk/hooked, in vesk's home, which no confined command may write"},
       {"`writable_roots`"}},
      {"a read-only sandbox",
       read_only,
       "touch: cannot touch '/w/out.txt': Read-only file system",
       {"(/w/out.txt) in a read-only sandbox, where nothing is writable"},
       {"`writable_roots`"}},
  };
  // The kept-in-root row shows how a path is cut out of a message: "/w/.git/config" starts after a
  // space and ends at the colon that is followed by a space, before the message goes on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto note = refusal_note(c.context, Kind::hook, c.said);
    if (c.holds.empty()) {
      EXPECT_EQ(note, std::nullopt);
      continue;
    }
    ASSERT_TRUE(note);
    for (const auto& h : c.holds) EXPECT_THAT(*note, HasSubstr(h));
    for (const auto& l : c.lacks) EXPECT_THAT(*note, Not(HasSubstr(l)));
    // call_note tries the refused write before anything network-specific, so it notes these rows
    // too, even though they are offline and mention no network sign.
    EXPECT_EQ(call_note(c.context, Kind::hook, c.said).has_value(), true);
  }
}

// A link does not hide a code cache: the directory is judged as it resolves.
TEST(OwnProgramNotes, ALinkToACodeCacheIsJudgedAsTheCache) {
  // The only case that needs real files: weakly_canonical must resolve the link for the code place
  // to be seen.
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".npm/_cacache");
  fs::create_directories(dir.path() / "elsewhere");
  // The link's own name, elsewhere/cache, has no dot, so the lexical path alone does not show a
  // code place. Resolved, the path runs through home/.npm, and the ".npm" directory marks it.
  fs::create_symlink(home / ".npm", dir.path() / "elsewhere/cache");
  // With no vesk home, code_place skips the vesk-home test and decides on the home and the
  // dot-directory alone.
  const NoteContext context{false, home.string(), std::nullopt};
  // The lowercase "read-only file system" does not match "Read-only file system", so the sign
  // found is "EROFS", and the path is taken from the quoted text on its line. Since x does not
  // exist, its parent _cacache is the directory that is judged.
  const std::string said =
      "EROFS: read-only file system, open '" + (dir.path() / "elsewhere/cache/_cacache/x").string() + "'";
  const std::string note = failure_note(context, OwnProgramKind::hook, said);
  EXPECT_THAT(note, HasSubstr("run it as yourself instead"));
  EXPECT_THAT(note, Not(HasSubstr("writable_roots`")));
}

}  // namespace
}  // namespace vesk::sandbox
