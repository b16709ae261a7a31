#include "wire/sse_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::wire {
namespace {

class Pieces final : public BodySource {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::expected<std::optional<std::string>, provider_api::ProviderError> read_some() override {
    if (at_ == pieces_.size()) return std::optional<std::string>();
    return std::optional<std::string>(pieces_[at_++]);
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
};

std::string first_failure(std::vector<std::string> pieces, const std::string& content_type) {
  auto frames = sse_frames(std::make_unique<Pieces>(std::move(pieces)), content_type);
  for (;;) {
    auto frame = frames->next_frame();
    if (!frame) return frame.error().message();
    if (!*frame) return "end";
  }
}

// A page in Latin-1 breaks the event format at its first byte that is not
// UTF-8; what the error says of it is the same however the body arrived.
TEST(SseFrames, ABrokenBodyIsDescribedAlikeWhereverItsPiecesEnd) {
  const std::string page = "<html><head><title>Caf\xe9 Wi-Fi</title></head><body>sign in</body></html>";
  const std::string want = first_failure({page}, "text/html");
  EXPECT_EQ(want, "malformed provider response: expected an event stream, got text/html: Caf\uFFFD Wi-Fi");
  for (std::size_t cut = 1; cut < page.size(); ++cut) {
    EXPECT_EQ(first_failure({page.substr(0, cut), page.substr(cut)}, "text/html"), want) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace vesk::wire
