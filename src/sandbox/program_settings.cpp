/*
 * Tells whether one git configuration setting can make git run a program. Each rule gives a
 * section, whether a subsection must be absent, present or either, a key name or "*" for any, the
 * pattern shown for it, a flag that is handed on, and a further test on the value or subsection.
 * program_setting walks the rules in table order and returns the first that applies, or nothing.
 */
#include "sandbox/program_settings.hpp"

#include <array>

namespace vesk::sandbox {

namespace {

// none: the setting must have no subsection; some: it must have one; any: either way.
enum class Sub { none, some, any };

// What else than the name a setting needs to run something.
enum class When {
  always,
  value_is_a_command,    // "!command"
  value_names_a_helper,  // "<transport>::<address>" runs git-remote-<transport>
  // The subsection itself, as in url.<base>.insteadOf, must name a helper.
  subsection_names_a_helper,
};

// Sections and names are lower-case and compared exactly; runs_unasked is false only for the
// alias, tool, browser, man, imap, instaweb and sendemail entries.
struct Rule {
  std::string_view section;
  Sub sub;
  std::string_view name;  // "*": any
  std::string_view pattern;
  bool runs_unasked;
  When when = When::always;
};

constexpr std::array kRules = {
    Rule{"core", Sub::none, "fsmonitor", "core.fsmonitor", true},
    Rule{"core", Sub::none, "hookspath", "core.hooksPath", true},
    Rule{"core", Sub::none, "sshcommand", "core.sshCommand", true},
    Rule{"core", Sub::none, "pager", "core.pager", true},
    Rule{"core", Sub::none, "editor", "core.editor", true},
    Rule{"core", Sub::none, "askpass", "core.askPass", true},
    Rule{"core", Sub::none, "gitproxy", "core.gitProxy", true},
    Rule{"core", Sub::none, "alternaterefscommand", "core.alternateRefsCommand", true},
    Rule{"sequence", Sub::none, "editor", "sequence.editor", true},
    Rule{"pager", Sub::none, "*", "pager.*", true},
    Rule{"interactive", Sub::none, "difffilter", "interactive.diffFilter", true},
    Rule{"diff", Sub::none, "external", "diff.external", true},
    Rule{"diff", Sub::some, "textconv", "diff.*.textconv", true},
    Rule{"diff", Sub::some, "command", "diff.*.command", true},
    Rule{"merge", Sub::some, "driver", "merge.*.driver", true},
    Rule{"filter", Sub::some, "clean", "filter.*.clean", true},
    Rule{"filter", Sub::some, "smudge", "filter.*.smudge", true},
    Rule{"filter", Sub::some, "process", "filter.*.process", true},
    Rule{"credential", Sub::none, "helper", "credential.helper", true},
    Rule{"credential", Sub::some, "helper", "credential.*.helper", true},
    Rule{"include", Sub::any, "path", "include.path", true},
    Rule{"includeif", Sub::some, "path", "includeIf.*.path", true},
    Rule{"gpg", Sub::none, "program", "gpg.program", true},
    Rule{"gpg", Sub::some, "program", "gpg.*.program", true},
    Rule{"gpg", Sub::some, "defaultkeycommand", "gpg.ssh.defaultKeyCommand", true},
    Rule{"uploadpack", Sub::none, "packobjectshook", "uploadpack.packObjectsHook", true},
    Rule{"remote", Sub::some, "uploadpack", "remote.*.uploadpack", true},
    Rule{"remote", Sub::some, "receivepack", "remote.*.receivepack", true},
    Rule{"remote", Sub::some, "url", "remote.*.url", true, When::value_names_a_helper},
    Rule{"remote", Sub::some, "pushurl", "remote.*.pushurl", true, When::value_names_a_helper},
    Rule{"url", Sub::some, "insteadof", "url.*.insteadOf", true, When::subsection_names_a_helper},
    Rule{"url", Sub::some, "pushinsteadof", "url.*.pushInsteadOf", true, When::subsection_names_a_helper},
    // Lets a transport helper named in a URL run at all.
    Rule{"protocol", Sub::none, "allow", "protocol.allow", true},
    Rule{"protocol", Sub::some, "allow", "protocol.*.allow", true},
    Rule{"submodule", Sub::some, "update", "submodule.*.update", true, When::value_is_a_command},
    Rule{"hook", Sub::some, "command", "hook.*.command", true},
    Rule{"trailer", Sub::some, "command", "trailer.*.command", true},
    Rule{"trailer", Sub::some, "cmd", "trailer.*.cmd", true},
    Rule{"lfs", Sub::some, "path", "lfs.*.path", true},
    Rule{"lfs", Sub::some, "clean", "lfs.*.clean", true},
    Rule{"lfs", Sub::some, "smudge", "lfs.*.smudge", true},
    // Every alias: one without "!" still runs git with options of its own
    // ("-c core.pager=…").
    Rule{"alias", Sub::any, "*", "alias.*", false},
    Rule{"difftool", Sub::some, "cmd", "difftool.*.cmd", false},
    Rule{"difftool", Sub::some, "path", "difftool.*.path", false},
    Rule{"mergetool", Sub::some, "cmd", "mergetool.*.cmd", false},
    Rule{"mergetool", Sub::some, "path", "mergetool.*.path", false},
    Rule{"browser", Sub::some, "cmd", "browser.*.cmd", false},
    Rule{"browser", Sub::some, "path", "browser.*.path", false},
    Rule{"man", Sub::some, "cmd", "man.*.cmd", false},
    Rule{"man", Sub::some, "path", "man.*.path", false},
    Rule{"guitool", Sub::some, "cmd", "guitool.*.cmd", false},
    Rule{"imap", Sub::none, "tunnel", "imap.tunnel", false},
    Rule{"instaweb", Sub::none, "httpd", "instaweb.httpd", false},
    Rule{"sendemail", Sub::any, "smtpserver", "sendemail.smtpServer", false},
    Rule{"sendemail", Sub::any, "sendmailcmd", "sendemail.sendmailCmd", false},
    Rule{"sendemail", Sub::any, "tocmd", "sendemail.toCmd", false},
    Rule{"sendemail", Sub::any, "cccmd", "sendemail.ccCmd", false},
    Rule{"sendemail", Sub::any, "headercmd", "sendemail.headerCmd", false},
};

// As git tells a transport helper in a URL: a scheme, then "::".
bool names_a_helper(std::string_view url) {
  std::size_t at = 0;
  auto scheme_char = [&](char c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A digit, '+', '-' or '.' counts only after the first character, which must be a letter.
    return letter || (at > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  while (at < url.size() && scheme_char(url[at])) ++at;
  return url.substr(at).starts_with("::");
}

bool applies(const Rule& r, const GitSetting& s) {
  if (s.section != r.section || (r.name != "*" && s.name != r.name)) return false;
  // Sub::any passes either way, so include.path matches with or without a subsection.
  if ((r.sub == Sub::none && s.has_subsection) || (r.sub == Sub::some && !s.has_subsection)) return false;
  switch (r.when) {
    case When::always:
      return true;
    case When::value_is_a_command:
      return s.value.starts_with('!');
    case When::value_names_a_helper:
      return names_a_helper(s.value);
    case When::subsection_names_a_helper:
      return names_a_helper(s.subsection);
  }
  // Reached only for a When value outside the four listed, which counts as no match.
  return false;
}

}  // namespace

// First match in table order wins, so an earlier rule shadows any later one that would also apply.
std::optional<ProgramSetting> program_setting(const GitSetting& s) {
  for (const auto& r : kRules) {
    if (applies(r, s)) return ProgramSetting{r.pattern, r.runs_unasked};
  }
  return std::nullopt;
}

}  // namespace vesk::sandbox
