// The lines of a changed protected file that came and went since its run
// began, as the person is told them: every new line found whatever the
// file's size, removed ones shown where their text was kept and counted
// otherwise, each escaped and cut to a line's worth, and no more than a
// screenful across all the files of a run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/earlier_content.hpp"

namespace vesk::sandbox {

// The changed lines told across every file of a run: the first
// kMostLinesShown of them, the rest counted.
class ChangeTeller {
 public:
  static constexpr std::size_t kMostLinesShown = 40;

  explicit ChangeTeller(std::vector<std::string>& told) : told_(told) {}

  void line(std::string text) {
    if (shown_++ < kMostLinesShown) told_.push_back(std::move(text));
  }
  // Once every file is told: how many lines were not shown, if any.
  void tell_rest();

 private:
  std::vector<std::string>& told_;
  std::size_t shown_ = 0;
};

// Tells that the regular file at `path` (named `shown`) `verb` ("changed",
// "appeared") during the run, with its lines that are not in `earlier` and
// those of `earlier` that are gone.
void tell_changed_lines(const Earlier& earlier, const std::filesystem::path& path, const std::string& shown,
                        const std::string& verb, ChangeTeller& lines, std::vector<std::string>& told);

}  // namespace vesk::sandbox
