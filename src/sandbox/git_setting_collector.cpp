#include "sandbox/git_setting_collector.hpp"

#include <algorithm>

#include "git/git_config_reader.hpp"
#include "support/ascii.hpp"

namespace vesk::sandbox {

namespace {

// Turns what the reader finds into settings: keys and values kept up to a
// bound, each with the digest of the whole.
class SettingCollector final : public git::GitConfigEvents {
 public:
  explicit SettingCollector(const std::function<void(const GitSetting&)>& each) : each_(each) {}

  void header_begin() override {
    base_.clear();
    base_size_ = 0;
    base_cut_ = false;
    last_dot_ = std::string::npos;
    past_last_dot_.clear();
    past_last_dot_cut_ = false;
    key_ended_ = false;
    base_digest_.finish();
  }
  void header_name_byte(char c) override { add_to_base(support::ascii::lower(c)); }
  void header_subsection_begin() override { add_to_base('.'); }
  void header_subsection_byte(char c) override { add_to_base(c); }
  void header_key_ends() override { key_ended_ = true; }
  void header_end(git::GitConfigHeaderEnd) override {
    const std::size_t dot = base_.find('.');
    section_ = base_.substr(0, dot);
    has_subsection_ = dot != std::string::npos;
    subsection_ = has_subsection_ ? base_.substr(dot + 1) : std::string();
    if (key_ended_) name_from_subsection(dot);
    const LineDigest d = base_digest_.finish();
    section_digest_.assign(d.begin(), d.end());
  }

  void setting_begin(std::size_t line) override {
    setting_ = GitSetting{};
    setting_.section = section_;
    setting_.has_subsection = has_subsection_;
    setting_.subsection = subsection_;
    setting_.key_cut = base_cut_;
    if (key_ended_) {
      setting_.name = past_last_dot_;
      setting_.key_cut = setting_.key_cut || past_last_dot_cut_;
    }
    setting_.line = line;
    digest_ = LineDigester{};
    digest_.add(section_digest_);
  }
  void name_byte(char c) override {
    if (setting_.name.size() < GitSetting::kMostKeyBytes) {
      setting_.name += c;
    } else {
      setting_.key_cut = true;
    }
    digest_.add(c);
  }
  void value_begin() override {
    setting_.has_value = true;
    digest_.add('=');
  }
  void value_byte(char c) override {
    ++setting_.value_size;
    if (setting_.value.size() < GitSetting::kMostValueBytes) {
      setting_.value += c;
    } else {
      setting_.value_cut = true;
    }
    digest_.add(c);
  }
  void setting_end(bool read_whole) override {
    if (!read_whole) return;
    setting_.digest = digest_.finish();
    each_(setting_);
  }
  void irregular() override {}

 private:
  void add_to_base(char c) {
    if (base_.size() < GitSetting::kMostKeyBytes) {
      base_ += c;
    } else {
      base_cut_ = true;
    }
    // Kept apart, so that a key ended in a subsection longer than the bound
    // still has its name.
    if (c == '.') {
      last_dot_ = base_size_;
      past_last_dot_.clear();
      past_last_dot_cut_ = false;
    } else if (past_last_dot_.size() < GitSetting::kMostKeyBytes) {
      past_last_dot_ += c;
    } else {
      past_last_dot_cut_ = true;
    }
    ++base_size_;
    base_digest_.add(c);
  }

  // The key ends in the subsection: what is left of it past its last dot is
  // the name of every setting under the header, and the subsection is what
  // lies between the section and that dot.
  void name_from_subsection(std::size_t first_dot) {
    has_subsection_ = first_dot != std::string::npos && last_dot_ != first_dot;
    subsection_ = has_subsection_ ? base_.substr(first_dot + 1, std::min(last_dot_, base_.size()) - first_dot - 1)
                                  : std::string();
  }

  const std::function<void(const GitSetting&)>& each_;
  std::string base_;
  std::size_t base_size_ = 0;
  bool base_cut_ = false;
  std::size_t last_dot_ = std::string::npos;  // where in the whole header
  std::string past_last_dot_;
  bool past_last_dot_cut_ = false;
  bool key_ended_ = false;
  LineDigester base_digest_;
  std::string section_, subsection_;
  bool has_subsection_ = false;
  std::string section_digest_;

  GitSetting setting_;
  LineDigester digest_;
};

}  // namespace

std::string GitSetting::key() const {
  std::string out = section;
  if (has_subsection) out += "." + subsection;
  return out + "." + name;
}

void for_each_git_setting(const std::function<std::string_view()>& more,
                          const std::function<void(const GitSetting&)>& each) {
  SettingCollector collector(each);
  git::read_git_config_pieces(more, collector);
}

}  // namespace vesk::sandbox
