/*
 * Unpacks one gzip stream held in memory with zlib. The header is parsed by hand, the deflate body
 * is inflated raw, and the trailer's checksum and length are then compared with the output.
 * dataStart finds where the compressed data begins, Inflater ends the zlib stream on every return
 * path once it has been set up, and gunzip ties these together, growing its output buffer as
 * inflate fills it.
 */
#include "setup/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace vt::setup {

namespace {

constexpr std::size_t kHeaderLen = 10;
constexpr std::size_t kTrailerLen = 8;
// The smallest first output buffer, 1 MiB.
constexpr std::size_t kFirstChunk = std::size_t(1) << 20;

std::uint32_t le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  // Little-endian: the bytes 01 02 03 04 give 0x04030201.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Where the compressed data begins, past the header and its optional fields; 0 when the header is unusable.
std::size_t dataStart(std::string_view gz) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(gz[i]); };
  if (gz.size() < kHeaderLen || byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != 8) return 0;
  const unsigned flags = byte(3);
  // Bits 5 to 7 of the flags must be zero.
  if (flags & 0xe0) return 0;  // reserved bits
  std::size_t pos = kHeaderLen;
  if (flags & 4) {  // extra field
    if (gz.size() - pos < 2) return 0;
    // A two-byte little-endian length, checked against the bytes that remain before it is skipped.
    const std::size_t len = byte(pos) | (std::size_t(byte(pos + 1)) << 8);
    if (gz.size() - pos - 2 < len) return 0;
    pos += 2 + len;
  }
  for (unsigned field : {8u, 16u}) {  // file name, comment: each ends with a zero byte
    if (!(flags & field)) continue;
    const auto end = gz.find('\0', pos);
    if (end == std::string_view::npos) return 0;
    pos = end + 1;
  }
  if (flags & 2) {  // the header's own checksum
    if (gz.size() - pos < 2) return 0;
    // The header CRC covers every byte before it, and only its low 16 bits are stored.
    const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(gz.data()), pos);
    if ((crc & 0xffff) != (byte(pos) | (unsigned(byte(pos + 1)) << 8))) return 0;
    pos += 2;
  }
  return pos;
}

struct Inflater {
  z_stream s{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&s);
  }
};

}  // namespace

Result<std::string> gunzip(std::string_view gz) {
  const std::size_t start = dataStart(gz);
  if (start == 0) return fail("文件头无效");
  if (gz.size() - start < kTrailerLen) return fail("数据不完整");
  // avail_in is a uInt, so the whole input must fit in one.
  if (gz.size() > UINT_MAX) return fail("数据过大");

  Inflater z;
  // Negative window bits make zlib inflate raw deflate, leaving the header and trailer to this
  // code.
  if (inflateInit2(&z.s, -MAX_WBITS) != Z_OK) return fail("无法解压");
  z.ready = true;
  z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + start));
  z.s.avail_in = static_cast<uInt>(gz.size() - start);

  // Grown as the data comes: the trailer's length is not to be trusted before it is checked.
  std::string out(std::max(kFirstChunk, 4 * gz.size()), '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    // Capped because avail_out is a uInt; the next pass takes up any space that is left.
    const std::size_t room = std::min<std::size_t>(out.size() - have, UINT_MAX);
    z.s.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.s.avail_out = static_cast<uInt>(room);
    const int r = inflate(&z.s, Z_NO_FLUSH);
    have += room - z.s.avail_out;
    if (r == Z_STREAM_END) break;
    if (r == Z_OK) continue;
    if (r == Z_BUF_ERROR) return fail("数据不完整");  // there was room: the input ended first
    if (r == Z_MEM_ERROR) return fail("内存不足");
    return fail("数据已损坏");
  }
  out.resize(have);

  // After the end of the stream, next_in points at the trailer; fewer than 8 bytes left means it
  // was cut short.
  if (z.s.avail_in < kTrailerLen) return fail("数据不完整");
  const std::string_view trailer(reinterpret_cast<const char*>(z.s.next_in), z.s.avail_in);
  if (crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()) != le32(trailer, 0))
    return fail("校验和不符");
  // The trailer stores the length modulo 2^32, hence the cast.
  if (le32(trailer, 4) != static_cast<std::uint32_t>(out.size())) return fail("长度不符");
  if (trailer.size() > kTrailerLen) return fail("结尾有多余的数据");
  return out;
}

}  // namespace vt::setup
