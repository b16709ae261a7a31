/*
 * Buffers added bytes and, at each full megabyte, folds them into a running SHA-256 chain tagged
 * "C"; finish hashes the leftover with "L" when nothing was folded, or with "F" and the chain, and
 * keeps the digest's first 16 bytes.
 */
#include "sandbox/line_digest.hpp"

#include <algorithm>

#include "support/sha256.hpp"

namespace vesk::sandbox {

void LineDigester::add(std::string_view bytes) {
  while (!bytes.empty()) {
    // Takes only what fits the current piece, so pending_ never grows past kPiece.
    const std::size_t take = std::min(bytes.size(), kPiece - pending_.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() >= kPiece) fold();
  }
}

void LineDigester::fold() {
  const auto piece = support::sha256("C" + chain_ + pending_);
  chain_.assign(piece.begin(), piece.end());
  pending_.clear();
}

LineDigest LineDigester::finish() {
  const auto full = support::sha256((chain_.empty() ? "L" : "F" + chain_) + pending_);
  pending_.clear();
  chain_.clear();
  LineDigest d{};
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

LineDigest digest_of_line(std::string_view line) {
  LineDigester d;
  d.add(line);
  return d.finish();
}

}  // namespace vesk::sandbox
