#include "git/git_config.hpp"

#include <utility>

#include "git/git_config_reader.hpp"
#include "support/ascii.hpp"

namespace vesk::git {

namespace {

// Gathers what the reader finds into sections, and whether the file is
// plain. A setting git refuses is kept as far as it was read; the settings
// under a header git refuses, or before any header, are dropped.
class ConfigGatherer final : public GitConfigEvents {
 public:
  GitConfig take() { return std::move(out_); }

  void header_begin() override {
    name_.clear();
    subsection_.reset();
    key_ended_ = false;
    cut_name_.reset();
  }
  void header_name_byte(char c) override { name_ += c; }
  void header_subsection_begin() override { subsection_.emplace(); }
  void header_subsection_byte(char c) override { subsection_->push_back(c); }
  void header_key_ends() override { key_ended_ = true; }
  void header_end(GitConfigHeaderEnd how) override {
    current_ = nullptr;
    const std::size_t dot = name_.find('.');
    // "name", "name.sub" or "name "sub"": nothing else is a section here.
    if (how == GitConfigHeaderEnd::malformed || name_.empty() || (dot != std::string::npos && subsection_)) {
      out_.plain = false;
      return;
    }
    GitConfigSection section;
    section.name = support::ascii::lower(std::string_view(name_).substr(0, dot));
    if (dot != std::string::npos) section.subsection = name_.substr(dot + 1);
    if (subsection_) section.subsection = std::move(*subsection_);
    if (key_ended_) {
      // What is left of the key past its last dot names every setting here.
      const std::size_t last = section.subsection->rfind('.');
      cut_name_ = section.subsection->substr(last == std::string::npos ? 0 : last + 1);
      if (last == std::string::npos) {
        section.subsection.reset();
      } else {
        section.subsection->resize(last);
      }
    }
    out_.sections.push_back(std::move(section));
    current_ = &out_.sections.back();
  }

  void setting_begin(std::size_t) override { setting_ = GitConfigSetting{cut_name_.value_or(""), std::nullopt}; }
  void name_byte(char c) override { setting_.key += c; }
  void value_begin() override { setting_.value.emplace(); }
  void value_byte(char c) override { setting_.value->push_back(c); }
  void setting_end(bool) override {
    if (current_ == nullptr) {
      out_.plain = false;  // before any section, or under a header git refuses
      return;
    }
    current_->settings.push_back(std::move(setting_));
  }
  void irregular() override { out_.plain = false; }

 private:
  GitConfig out_;
  GitConfigSection* current_ = nullptr;
  std::string name_;
  std::optional<std::string> subsection_;
  bool key_ended_ = false;
  std::optional<std::string> cut_name_;  // of every setting under a header whose key ended
  GitConfigSetting setting_;
};

}  // namespace

GitConfig read_git_config(std::string_view text) {
  ConfigGatherer gatherer;
  read_git_config_pieces([&] { return std::exchange(text, {}); }, gatherer);
  return gatherer.take();
}

}  // namespace vesk::git
