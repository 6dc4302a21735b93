#pragma once
// Byte ranges of the panel's files.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vt::panel {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

struct RangeResult {
  enum Error { none = 0, invalid, noOverlap };
  Error error = none;
  std::vector<ByteRange> ranges;  // empty: the whole file
};

// A Range header ("bytes=0-9,-5,20-") against a file of size bytes. Ranges
// starting past the end are dropped; when that leaves none it is noOverlap.
RangeResult parseRanges(std::string_view header, int64_t size);

}  // namespace vt::panel
