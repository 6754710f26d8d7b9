// The simple upper-case mapping of the Basic Multilingual Plane, generated
// by scripts/gen_upper_case.py: runs of code units, each run mapping every
// `stride`-th code unit from `first` to `last` to itself plus `delta`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace httpClient::ntlm {

struct UpperCaseRun {
  std::uint16_t first;
  std::uint16_t last;
  std::int32_t delta;
  std::uint8_t stride;  // 1, or 2 where lower and upper case alternate
};

// Sorted by `first`; runs don't overlap.
extern const UpperCaseRun kUpperCaseRuns[];
extern const std::size_t kUpperCaseRunCount;

}  // namespace httpClient::ntlm
