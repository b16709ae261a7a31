// Whether this host can confine commands: bwrap is installed and a probe run
// of it (the namespaces a confined command needs) succeeds. The answer is
// kept per bwrap program for the life of the process; with a ProbeRecord a
// successful probe is also remembered on disk, so later runs start without
// running bwrap at all. Sandbox::create asks; `vesk doctor` asks afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::sandbox {

struct Availability {
  bool available = false;
  std::string program;  // the bwrap found
  std::string reason;   // why not, when not
};

// A file (0600) that remembers the last successful probe together with what
// could change its outcome: the bwrap program's identity (device, inode, size,
// mode, modification and change times), the kernel, the user and the kernel's
// user-namespace switches. A record that does not match, or cannot be read, is
// ignored and replaced. A failed probe is never remembered (and removes the
// record), so a host that was mended is seen on the next start. A record
// that says yes wrongly can only make confined commands fail, never run them
// unconfined.
struct ProbeRecord {
  std::filesystem::path file;
  // Probe even when the record matches, and rewrite it.
  bool refresh = false;
};

// `bwrap` empty: the standard places.
Availability bwrap_availability(const std::string& bwrap, const std::optional<ProbeRecord>& record = std::nullopt);

// The same without the process's memory: the record when it answers, else a
// probe.
Availability check_bwrap(const std::string& bwrap, const std::optional<ProbeRecord>& record);

}  // namespace vesk::sandbox
