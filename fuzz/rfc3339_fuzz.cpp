// RFC 3339 texts: whatever parses is a moment that writes in our one form,
// and that form parses back to the same moment and writes again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "support/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::support;
  auto parsed = parse_rfc3339(vesk::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const std::string written = format_rfc3339(*parsed);
  auto again = parse_rfc3339(written);
  vesk::fuzz::check(again.has_value(), "the written form parses");
  vesk::fuzz::check(*again == *parsed, "the written form is the same moment");
  vesk::fuzz::check(format_rfc3339(*again) == written, "writing it again gives the same text");
  return 0;
}
