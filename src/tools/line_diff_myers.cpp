#include "tools/line_diff_myers.hpp"

#include <algorithm>
#include <limits>

namespace vesk::tools::detail {
namespace {

// Beyond this many edit steps within one split, the search stops insisting on
// the shortest script and splits at the furthest-reaching path instead: a big
// file rewritten with many repeated lines then stays fast, at the price of a
// script that may be a little longer than the shortest (never a wrong one).
constexpr long kCostLimit = 1024;
constexpr long kFar = std::numeric_limits<long>::max() / 4;

struct Split {
  long i1 = 0;
  long i2 = 0;
  bool min_lo = false;
  bool min_hi = false;
};

// A box of the edit graph still to be compared: old lines [off1, lim1) against
// new lines [off2, lim2).
struct Box {
  long off1, lim1, off2, lim2;
  bool need_min;
};

// Linear-space Myers: find the middle snake of a box, split there, repeat on
// both halves. The boxes wait on an explicit stack, so deep splits of big
// files cannot run out of call stack.
class Myers {
 public:
  Myers(std::span<const LineId> a, std::span<const LineId> b, char* removed, char* added)
      : a_(a), b_(b), removed_(removed), added_(added) {
    const long n = static_cast<long>(a.size());
    const long m = static_cast<long>(b.size());
    // Diagonals run from -m-1 to n+1.
    diagonal_offset_ = m + 1;
    forward_.assign(static_cast<std::size_t>(n + m + 3), 0);
    backward_.assign(static_cast<std::size_t>(n + m + 3), 0);
  }

  void run() {
    std::vector<Box> boxes{{0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size()), false}};
    while (!boxes.empty()) {
      Box box = boxes.back();
      boxes.pop_back();
      while (box.off1 < box.lim1 && box.off2 < box.lim2 && a_[box.off1] == b_[box.off2]) {
        ++box.off1;
        ++box.off2;
      }
      while (box.off1 < box.lim1 && box.off2 < box.lim2 && a_[box.lim1 - 1] == b_[box.lim2 - 1]) {
        --box.lim1;
        --box.lim2;
      }
      if (box.off1 == box.lim1) {
        std::fill(added_ + box.off2, added_ + box.lim2, 1);
      } else if (box.off2 == box.lim2) {
        std::fill(removed_ + box.off1, removed_ + box.lim1, 1);
      } else {
        const Split s = split(box);
        boxes.push_back({s.i1, box.lim1, s.i2, box.lim2, s.min_hi});
        boxes.push_back({box.off1, s.i1, box.off2, s.i2, s.min_lo});
      }
    }
  }

 private:
  long& fwd(long d) { return forward_[static_cast<std::size_t>(d + diagonal_offset_)]; }
  long& bwd(long d) { return backward_[static_cast<std::size_t>(d + diagonal_offset_)]; }

  // Walks forward from the top-left and backward from the bottom-right corner
  // of the box, one edit at a time, until the two frontiers overlap.
  Split split(const Box& box) {
    const long off1 = box.off1, lim1 = box.lim1, off2 = box.off2, lim2 = box.lim2;
    const long dmin = off1 - lim2;
    const long dmax = lim1 - off2;
    const long fmid = off1 - off2;
    const long bmid = lim1 - lim2;
    const bool odd = ((fmid - bmid) & 1) != 0;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fwd(fmid) = off1;
    bwd(bmid) = lim1;

    for (long cost = 1;; ++cost) {
      if (fmin > dmin) {
        fwd(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fwd(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (long d = fmax; d >= fmin; d -= 2) {
        long i1 = fwd(d - 1) >= fwd(d + 1) ? fwd(d - 1) + 1 : fwd(d + 1);
        long i2 = i1 - d;
        while (i1 < lim1 && i2 < lim2 && a_[i1] == b_[i2]) {
          ++i1;
          ++i2;
        }
        fwd(d) = i1;
        if (odd && bmin <= d && d <= bmax && bwd(d) <= i1) return {i1, i2, true, true};
      }

      if (bmin > dmin) {
        bwd(--bmin - 1) = kFar;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bwd(++bmax + 1) = kFar;
      } else {
        --bmax;
      }
      for (long d = bmax; d >= bmin; d -= 2) {
        long i1 = bwd(d - 1) < bwd(d + 1) ? bwd(d - 1) : bwd(d + 1) - 1;
        long i2 = i1 - d;
        while (i1 > off1 && i2 > off2 && a_[i1 - 1] == b_[i2 - 1]) {
          --i1;
          --i2;
        }
        bwd(d) = i1;
        if (!odd && fmin <= d && d <= fmax && i1 <= fwd(d)) return {i1, i2, true, true};
      }

      if (box.need_min || cost < kCostLimit) continue;

      // Too expensive: split at whichever frontier point got furthest, and
      // insist on the shortest script only on the far side of it.
      long fbest = -1, fbest1 = -1;
      for (long d = fmax; d >= fmin; d -= 2) {
        long i1 = std::min(fwd(d), lim1);
        long i2 = i1 - d;
        if (lim2 < i2) {
          i1 = lim2 + d;
          i2 = lim2;
        }
        if (fbest < i1 + i2) {
          fbest = i1 + i2;
          fbest1 = i1;
        }
      }
      long bbest = kFar, bbest1 = kFar;
      for (long d = bmax; d >= bmin; d -= 2) {
        long i1 = std::max(off1, bwd(d));
        long i2 = i1 - d;
        if (i2 < off2) {
          i1 = off2 + d;
          i2 = off2;
        }
        if (i1 + i2 < bbest) {
          bbest = i1 + i2;
          bbest1 = i1;
        }
      }
      if ((lim1 + lim2) - bbest < fbest - (off1 + off2)) return {fbest1, fbest - fbest1, true, false};
      return {bbest1, bbest - bbest1, false, true};
    }
  }

  std::span<const LineId> a_;
  std::span<const LineId> b_;
  char* removed_;
  char* added_;
  long diagonal_offset_ = 0;
  std::vector<long> forward_;
  std::vector<long> backward_;
};

// One file's side of the clean-up. `changed` has a zero before its first and
// after its last element, so groups can be walked without bounds checks.
struct Side {
  std::span<const LineId> ids;
  char* changed;
  long size;
};

// A run of changed lines [start, end), possibly empty. Consecutive groups are
// separated by exactly one unchanged line.
struct Group {
  long start = 0;
  long end = 0;
};

void group_first(const Side& s, Group& g) {
  g.start = g.end = 0;
  while (s.changed[g.end]) ++g.end;
}

bool group_next(const Side& s, Group& g) {
  if (g.end == s.size) return false;
  g.start = g.end + 1;
  g.end = g.start;
  while (s.changed[g.end]) ++g.end;
  return true;
}

bool group_previous(const Side& s, Group& g) {
  if (g.start == 0) return false;
  g.end = g.start - 1;
  g.start = g.end;
  while (s.changed[g.start - 1]) --g.start;
  return true;
}

bool slide_down(Side& s, Group& g) {
  if (g.end >= s.size || s.ids[g.start] != s.ids[g.end]) return false;
  s.changed[g.start++] = 0;
  s.changed[g.end++] = 1;
  while (s.changed[g.end]) ++g.end;
  return true;
}

bool slide_up(Side& s, Group& g) {
  if (g.start == 0 || s.ids[g.start - 1] != s.ids[g.end - 1]) return false;
  s.changed[--g.start] = 1;
  s.changed[--g.end] = 0;
  while (s.changed[g.start - 1]) --g.start;
  return true;
}

// Slides each run of changes of `side` as far up as it goes, then as far down,
// merging with neighbouring runs on the way; a run that can move and meets
// changes of the other side somewhere is left there, so deletions and
// insertions end up side by side as one replacement. `other` tracks the
// matching gap of the other file: both have as many unchanged lines before.
void compact(Side side, Side other) {
  Group g, go;
  group_first(side, g);
  group_first(other, go);
  while (true) {
    if (g.end != g.start) {
      long size = 0;
      long earliest_end = 0;
      long end_matching_other = -1;
      do {
        size = g.end - g.start;
        end_matching_other = -1;
        while (slide_up(side, g)) group_previous(other, go);
        earliest_end = g.end;
        if (go.end > go.start) end_matching_other = g.end;
        while (slide_down(side, g)) {
          group_next(other, go);
          if (go.end > go.start) end_matching_other = g.end;
        }
      } while (size != g.end - g.start);
      if (g.end != earliest_end && end_matching_other != -1) {
        while (go.end == go.start) {
          slide_up(side, g);
          group_previous(other, go);
        }
      }
    }
    if (!group_next(side, g)) break;
    group_next(other, go);
  }
}

}  // namespace

LineChanges diff_line_ids(std::span<const LineId> old_ids, std::span<const LineId> new_ids) {
  const std::size_t n = old_ids.size();
  const std::size_t m = new_ids.size();

  // A line that never occurs on the other side belongs to no common
  // subsequence: mark it at once and leave it out of the search. The shortest
  // script stays the same; a rewritten file costs next to nothing.
  LineId top = 0;
  for (LineId id : old_ids) top = std::max(top, id);
  for (LineId id : new_ids) top = std::max(top, id);
  std::vector<char> in_old(std::size_t{top} + 1, 0), in_new(std::size_t{top} + 1, 0);
  for (LineId id : old_ids) in_old[id] = 1;
  for (LineId id : new_ids) in_new[id] = 1;

  // Padded with a zero at both ends for the clean-up's group walk.
  std::vector<char> removed(n + 2, 0), added(m + 2, 0);
  std::vector<LineId> a, b;
  std::vector<std::size_t> a_at, b_at;
  for (std::size_t i = 0; i < n; ++i) {
    if (in_new[old_ids[i]]) {
      a.push_back(old_ids[i]);
      a_at.push_back(i);
    } else {
      removed[i + 1] = 1;
    }
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (in_old[new_ids[j]]) {
      b.push_back(new_ids[j]);
      b_at.push_back(j);
    } else {
      added[j + 1] = 1;
    }
  }

  std::vector<char> kept_removed(a.size(), 0), kept_added(b.size(), 0);
  Myers(a, b, kept_removed.data(), kept_added.data()).run();
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (kept_removed[k]) removed[a_at[k] + 1] = 1;
  }
  for (std::size_t k = 0; k < b.size(); ++k) {
    if (kept_added[k]) added[b_at[k] + 1] = 1;
  }

  Side old_side{old_ids, removed.data() + 1, static_cast<long>(n)};
  Side new_side{new_ids, added.data() + 1, static_cast<long>(m)};
  compact(old_side, new_side);
  compact(new_side, old_side);

  LineChanges out;
  out.removed.assign(removed.begin() + 1, removed.end() - 1);
  out.added.assign(added.begin() + 1, added.end() - 1);
  return out;
}

}  // namespace vesk::tools::detail
