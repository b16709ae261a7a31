// The figures benchmarks print: durations in milliseconds, medians, and
// whether a target was met.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace vesk::bench {

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// How a figure stands against its target.
inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace vesk::bench
