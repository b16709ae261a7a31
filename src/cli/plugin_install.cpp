// `vesk plugin add` and `update`: what the person is told and asked while the
// plugin component installs or fetches again (plugin/install.hpp).
#include <fmt/format.h>

#include "cli/plugin_command.hpp"
#include "plugin/install.hpp"
#include "support/printable.hpp"

namespace vesk::cli::plugin_command {

namespace {

using support::printable;

// The lifecycle calls these hooks while it installs or updates, and each one prints to `io_.out`.
// Only `allow` can ask the person anything, and it passes the question to `confirm_executables`
// along with `yes_`.
class CommandReport final : public plugin::lifecycle::ChangeReport {
 public:
  CommandReport(const PluginIo& io, bool yes) : io_(io), yes_(yes) {}

  // This never picks an entry itself. It lists every entry and every name without a usable source,
  // then returns an error telling the person to name one. An entry with no description prints
  // nothing after the dash, for example `abs — `.
  plugin::ChangeError choose_one(const plugin::Marketplace& c) override {
    fmt::print(io_.out, "`{}` is a catalog of {} plugin{}:\n", printable(c.name), c.entries.size(),
               c.entries.size() == 1 ? "" : "s");
    for (const auto& e : c.entries) {
      fmt::print(io_.out, "  {} — {}\n", printable(e.name), printable(e.description.value_or("")));
    }
    for (const auto& name : c.unsourced) {
      fmt::print(io_.out, "  ! {} — listed with no usable source, so vesk cannot install it\n", printable(name));
    }
    return plugin::ChangeError("name one with --plugin <name>");
  }

  plugin::ChangeResult<bool> allow(const plugin::ResolvedPlugin& found) override {
    auto allowed = confirm_executables(found, yes_, io_);
    // The command layer's error is turned back into a `ChangeError`, keeping its message and
    // causes, so the lifecycle can carry it on.
    if (!allowed) return std::unexpected(plugin::ChangeError(allowed.error().message(), allowed.error().causes()));
    return *allowed;
  }

  void installed(const plugin::ResolvedPlugin& found, const std::filesystem::path& dest, bool moving) override {
    fmt::print(io_.out, "installed `{}` into {}\n", found.name, dest.string());
    // The test shows a git URL getting this note and a copied directory not getting it.
    if (moving) {
      fmt::print(io_.out, "note: this source can point somewhere else later — `vesk plugin update` will ask again if "
                          "what it runs changes\n");
    }
  }

  // The copy stays as it was taken: taking the directory's current state
  // is an install, which shows what it runs and asks again.
  void copied_from_directory(const plugin::ResolvedPlugin& p, const std::string& dir) override {
    fmt::print(io_.out,
               "`{}` was copied from a directory, so there is nothing to fetch — `vesk plugin add {}` copies "
               "it again as it is now\n",
               p.name, printable(dir));
  }

  void already_at(const plugin::ResolvedPlugin& p, const std::string& revision) override {
    fmt::print(io_.out, "`{}` is already at {}\n", p.name, revision);
  }

  void updated(const plugin::ResolvedPlugin& p, const plugin::ResolvedPlugin& u,
               const std::optional<std::string>& rev, plugin::Trust trust) override {
    // When `rev` is absent, the line ends at the name with no ` to ...`.
    fmt::print(io_.out, "updated `{}`{}\n", p.name, rev ? " to " + *rev : std::string());
    // Any trust other than `RunsNothing` or `Trusted` lists the programs of `u`, the plugin as
    // updated rather than as it was. The note then says how to allow it again.
    if (trust != plugin::Trust::RunsNothing && trust != plugin::Trust::Trusted) {
      fmt::print(io_.out, "  what it runs changed, so it is no longer trusted:\n");
      for (const auto& line : plugin::executables(u)) fmt::print(io_.out, "    {}\n", printable(line));
      fmt::print(io_.out, "  `vesk plugin trust {}` to allow it again\n", u.name);
    }
  }

  void nothing_to_update() override { fmt::print(io_.out, "nothing to update\n"); }

 private:
  // This is held by reference, so the `PluginIo` must outlive the report. Both functions below
  // build the report on the stack for the length of one call only.
  const PluginIo& io_;
  bool yes_;
};

}  // namespace

Result<void> add_plugin(const PluginAdd& args, const paths::AbsPath& home, plugin::TrustStore& store,
                        const PluginIo& io) {
  CommandReport report(io, args.yes);
  return lift(plugin::lifecycle::install({args.source, args.git_ref, args.plugin}, home, store, report));
}

Result<void> update_plugins(const std::optional<std::string>& name, const plugin::PluginSet& set,
                            const paths::AbsPath& home, plugin::TrustStore& store, const PluginIo& io) {
  // Update always passes `false` for `yes`, whatever was typed.
  CommandReport report(io, false);
  return lift(plugin::lifecycle::update(name, set, home, store, report));
}

}  // namespace vesk::cli::plugin_command
