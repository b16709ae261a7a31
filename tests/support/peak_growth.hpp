// How far this process's resident memory rises during a test: the kernel's
// peak is set back to the present when one is made, so no earlier test's peak
// hides this one's. For tests that bound one call's memory.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace vesk::test_support {

class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = status_kib("VmRSS");
  }

  // Kibibytes above where the memory stood when this was made.
  long kib() const {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's shadow memory and quarantine swamp the figure; the
    // bounds are for real builds.
    return 0;
#else
    return status_kib("VmHWM") - base_;
#endif
  }

 private:
  // One kibibyte figure ("VmRSS", "VmHWM") of this process.
  static long status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
        return std::stol(line.substr(field.size() + 1));
      }
    }
    return 0;
  }

  long base_ = 0;
};

}  // namespace vesk::test_support
