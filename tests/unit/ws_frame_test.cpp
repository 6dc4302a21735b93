/*
 * Tests the WebSocket frame encoder and the incremental decoder. The helpers build raw server
 * frames by hand, and decodeAll feeds a byte stream to a wsDecoder in chunks of a chosen size,
 * writing one transcript line for each step that hands something out. The decode tests compare
 * these transcripts across chunk sizes, so splitting the input at any byte must never change the
 * outcome. The encode tests check the three length forms, masking with a fixed or fresh key, and
 * that framing in place yields the same bytes as the copying encoder. Stored frame files and
 * random mutations of them widen the decode checks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "onebot/ws_frame.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::onebot;

namespace {

// Each int is narrowed to one char, so {0x81, 0x82} becomes a two-byte string holding exactly
// those values.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// A server frame (unmasked unless a key is given).
std::string serverFrame(uint8_t op, std::string_view payload, bool fin = true, const uint8_t* key = nullptr) {
  std::string out;
  // The first byte is the FIN bit 0x80, set on the last frame of a message, ORed with the opcode;
  // a final text frame (opcode 1) gives 0x81.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  const uint8_t maskBit = key ? 0x80 : 0;
  const uint64_t n = payload.size();
  // These are the protocol's three length forms: up to 125 fits in the low seven bits of the
  // second byte, 126 announces a 16-bit big-endian length, and 127 announces a 64-bit one. For
  // example, n = 300 gives 126, 0x01, 0x2C.
  if (n <= 125) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    // The 64-bit length is written most significant byte first, with shifts of 56, 48 and so on
    // down to 0.
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  if (key) out.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t start = out.size();
  out.append(payload);
  // Masking XORs payload byte i with key[i % 4], which is the step the decoder must undo. The key
  // is written just before the payload.
  if (key)
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i % 4]);
  return out;
}

// A header announcing a length without its payload.
std::string header64(uint8_t op, uint64_t n, bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  // The 127 form is always used, even for small lengths, with no mask bit and no payload. This
  // lets a test announce sizes such as kMaxMessage, or a length with its top bit set, without
  // building the bytes.
  out.push_back(static_cast<char>(127));
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
  return out;
}

// What the decoder made of a byte stream, one line per step that hands something out.
std::vector<std::string> decodeAll(std::string_view in, std::size_t chunk) {
  wsDecoder d;
  std::vector<std::string> out;
  // pending holds bytes that were fed but not yet consumed. The decoder may take only part of what
  // it is offered, so the rest stays here and the next chunk is appended to it.
  std::string pending;
  std::size_t fed = 0;
  for (;;) {
    // take is the smaller of chunk and what remains. A chunk larger than the input hands over
    // everything in one go.
    const std::size_t take = std::min(chunk, in.size() - fed);
    pending.append(in.substr(fed, take));
    fed += take;
    // The decoder is drained until it asks for more, because one chunk can hold several frames.
    for (;;) {
      auto step = d.consume(pending);
      // The decoder must never claim more bytes than it was offered; otherwise the erase below
      // would drop bytes it never saw.
      EXPECT_LE(step.used, pending.size());
      pending.erase(0, step.used);
      if (step.kind == wsStep::needMore) break;
      // Kinds not listed, such as frame for a finished fragment or a pong, record nothing. Only
      // what reaches the reader shows in the transcript.
      switch (step.kind) {
        case wsStep::message: out.push_back("message " + step.data); break;
        case wsStep::ping: out.push_back("ping " + step.data); break;
        case wsStep::close: out.push_back("close " + step.data); break;
        // A failure ends the stream, and so does a close below; any bytes after either are never
        // decoded.
        case wsStep::failed: out.push_back("failed " + step.err.msg); return out;
        default: break;
      }
      if (step.kind == wsStep::close) return out;
    }
    // Once every byte has been fed and the decoder still wants more, the function returns. A
    // truncated trailing frame therefore adds no line.
    if (fed == in.size()) return out;
  }
}

TEST(WsFrameEncode, KnownVectorWithFixedKey) {
  // Worked example: 0x81 is FIN plus text, and 0x82 is the mask bit plus length 2. The key 1,2,3,4
  // follows, then 'H'^1 and 'i'^2. The empty ping ends right after its key.
  EXPECT_EQ(encodeFrame(wsOp::text, "Hi", {1, 2, 3, 4}), bytes({0x81, 0x82, 1, 2, 3, 4, 'H' ^ 1, 'i' ^ 2}));
  EXPECT_EQ(encodeFrame(wsOp::ping, "", {9, 9, 9, 9}), bytes({0x89, 0x80, 9, 9, 9, 9}));
}

TEST(WsFrameEncode, LengthForms) {
  struct Case {
    std::size_t n;
    int lenByte;
    std::size_t headerLen;
  };
  // Client frames are always masked, so the header is 2 bytes, plus 2 or 8 for an extended length,
  // plus 4 for the key. That gives 6 bytes for 0 and 125, 8 for 126 and 65535, and 14 for 65536.
  // With the mask bit included, the 126 and 127 markers read 0xFE and 0xFF.
  for (const Case c : {Case{0, 0x80, 6}, Case{125, 0x80 | 125, 6}, Case{126, 0xFE, 8}, Case{65535, 0xFE, 8},
                       Case{65536, 0xFF, 14}}) {
    SCOPED_TRACE(c.n);
    const std::string payload(c.n, 'x');
    const std::string f = encodeFrame(wsOp::binary, payload, {0xA, 0xB, 0xC, 0xD});
    ASSERT_EQ(f.size(), c.headerLen + c.n);
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x82);
    EXPECT_EQ(static_cast<uint8_t>(f[1]), c.lenByte);
    // The declared length is rebuilt from whichever form the header used and must equal the
    // payload size.
    uint64_t declared = c.n <= 125 ? (static_cast<uint8_t>(f[1]) & 0x7F) : 0;
    if (c.headerLen == 8) declared = (static_cast<uint8_t>(f[2]) << 8) | static_cast<uint8_t>(f[3]);
    if (c.headerLen == 14)
      for (int i = 0; i < 8; ++i) declared = (declared << 8) | static_cast<uint8_t>(f[2 + i]);
    EXPECT_EQ(declared, c.n);
    // The key always occupies the four bytes just before the payload.
    EXPECT_EQ(f.substr(c.headerLen - 4, 4), bytes({0xA, 0xB, 0xC, 0xD}));
  }
}

TEST(WsFrameEncode, FreshKeyPerFrameAndUnmasksToPayload) {
  const std::string a = encodeClientFrame(wsOp::text, "same payload");
  const std::string b = encodeClientFrame(wsOp::text, "same payload");
  // Short payloads use a 2-byte header, so bytes 2..5 are the key. Two frames with the same
  // payload must still get different keys.
  EXPECT_NE(a.substr(2, 4), b.substr(2, 4));
  std::string plain;
  for (std::size_t i = 6; i < a.size(); ++i) plain.push_back(static_cast<char>(a[i] ^ a[2 + (i - 6) % 4]));
  EXPECT_EQ(plain, "same payload");
}

TEST(WsFrameEncode, InPlaceFramingMatchesACopyingEncode) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
    // frameInPlace is given kFrameRoom spare bytes ahead of the payload to write the header and
    // key into. The i*7 byte pattern makes any masking slip visible.
    std::string buf(kFrameRoom, '\0');
    buf += payload;
    const char* storage = buf.data();
    frameInPlace(buf, wsOp::text);
    EXPECT_EQ(buf.data(), storage);  // the same buffer: no second copy was made
    const std::size_t head = buf.size() - n;
    std::array<uint8_t, 4> key{};
    // The key is read back from the four bytes before the payload, so the copying encoder can
    // rebuild the same frame for comparison.
    for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(buf[head - 4 + i]);
    EXPECT_EQ(buf, encodeFrame(wsOp::text, payload, key));
  }
}

TEST(WsFrameDecode, Sequences) {
  // A fixed key, used only in the masked server frame case.
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  const std::string big126(126, 'b'), big65535(65535, 'c'), big65536(65536, 'd');
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  // The fragment case shows that a ping is reported as soon as it arrives, a pong is dropped, and
  // the fragments join into one message. A new text frame discards unfinished fragments. A close
  // keeps only its first two payload bytes.
  const std::vector<Case> cases = {
      {"single text", serverFrame(wsOp::text, "hello"), {"message hello"}},
      {"binary like text", serverFrame(wsOp::binary, bytes({0, 1, 2})), {"message " + bytes({0, 1, 2})}},
      {"length 125", serverFrame(wsOp::text, std::string(125, 'a')), {"message " + std::string(125, 'a')}},
      {"length 126", serverFrame(wsOp::text, big126), {"message " + big126}},
      {"length 65535", serverFrame(wsOp::text, big65535), {"message " + big65535}},
      {"length 65536", serverFrame(wsOp::text, big65536), {"message " + big65536}},
      {"masked server frame", serverFrame(wsOp::text, "Hello", true, key), {"message Hello"}},
      {"fragments with a ping between",
       serverFrame(wsOp::text, "Hel", false) + serverFrame(wsOp::ping, "p1") +
           serverFrame(wsOp::continuation, "lo ", false) + serverFrame(wsOp::pong, "x") +
           serverFrame(wsOp::continuation, "world"),
       {"ping p1", "message Hello world"}},
      {"new message drops the one in progress",
       serverFrame(wsOp::text, "old", false) + serverFrame(wsOp::text, "new"), {"message new"}},
      {"continuation first", serverFrame(wsOp::continuation, "x"), {"failed 意外的续帧"}},
      {"continuation after a finished message",
       serverFrame(wsOp::text, "a") + serverFrame(wsOp::continuation, "b"), {"message a", "failed 意外的续帧"}},
      {"unknown opcode 3", serverFrame(3, "x"), {"failed 未知帧类型 3"}},
      {"unknown opcode 11", serverFrame(11, ""), {"failed 未知帧类型 11"}},
      {"close answered with its code only", serverFrame(wsOp::close, bytes({0x03, 0xE8}) + "bye"),
       {"close " + bytes({0x03, 0xE8})}},
      {"close with one byte", serverFrame(wsOp::close, bytes({0x03})), {"close " + bytes({0x03})}},
      {"close without payload", serverFrame(wsOp::close, ""), {"close "}},
      {"empty text", serverFrame(wsOp::text, ""), {"message "}},
      {"ping with payload", serverFrame(wsOp::ping, "abc") + serverFrame(wsOp::text, "t"), {"ping abc", "message t"}},
      {"64-bit length with its top bit set", header64(wsOp::text, 0x8000000000000000ull), {"failed 消息过大"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is decoded at 1, 3 and 7 bytes per chunk and in one piece. Headers and payloads
    // split across feeds must give the same transcript.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.in.size()}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(decodeAll(c.in, chunk), c.want);
    }
  }
}

TEST(WsFrameDecode, MessageLimitExactAndOneMore) {
  {
    wsDecoder d;
    // A message of exactly kMaxMessage bytes is accepted in one consume, and the whole frame is
    // used.
    std::string frame = header64(wsOp::text, kMaxMessage);
    frame.append(kMaxMessage, 'z');
    auto step = d.consume(frame);
    ASSERT_EQ(step.kind, wsStep::message);
    EXPECT_EQ(step.used, frame.size());
    EXPECT_EQ(step.data.size(), kMaxMessage);
  }
  {
    // Refused on the header alone: nothing of the payload is buffered.
    wsDecoder d;
    // One byte over the limit fails on the header alone.
    auto step = d.consume(header64(wsOp::binary, kMaxMessage + 1));
    ASSERT_EQ(step.kind, wsStep::failed);
    EXPECT_EQ(step.err.msg, "消息过大");
  }
  {
    // Fragments count together: one byte collected plus a full-size continuation is one too many.
    wsDecoder d;
    // A non-final fragment returns frame, not message, because the message is not yet complete.
    std::string first = serverFrame(wsOp::text, "a", false);
    auto s1 = d.consume(first);
    EXPECT_EQ(s1.kind, wsStep::frame);
    auto s2 = d.consume(header64(wsOp::continuation, kMaxMessage));
    ASSERT_EQ(s2.kind, wsStep::failed);
    EXPECT_EQ(s2.err.msg, "消息过大");
  }
}

TEST(WsFrameDecode, FrameBoundariesAreVisible) {
  wsDecoder d;
  const std::string f = serverFrame(wsOp::text, "abcdef");
  EXPECT_TRUE(d.atFrameStart());
  // Four bytes are the 2-byte header plus two payload bytes. All of them are used, so the decoder
  // now sits inside a frame.
  auto s = d.consume(std::string_view(f).substr(0, 4));  // header and two payload bytes
  EXPECT_EQ(s.kind, wsStep::needMore);
  EXPECT_EQ(s.used, 4u);
  EXPECT_FALSE(d.atFrameStart());
  s = d.consume(std::string_view(f).substr(4));
  EXPECT_EQ(s.kind, wsStep::message);
  EXPECT_EQ(s.data, "abcdef");
  EXPECT_TRUE(d.atFrameStart());
}

// Replays the kept raw frame vectors, and bounded mutations of them: however
// the bytes are split, the decoder must reach the same result and never read
// outside its input.
TEST(WsFrameDecode, CorpusReplayAndMutations) {
  // Every file in the corpus folder is read; at least five are required.
  const auto dir = vt::test::sourceDir() / "tests/unit/ws_frame_corpus";
  std::vector<std::string> corpus;
  for (const auto& e : std::filesystem::directory_iterator(dir)) corpus.push_back(vt::test::readText(e.path()));
  ASSERT_GE(corpus.size(), 5u);
  // The fixed seed makes the mutations the same on every run.
  std::mt19937 rng(20240611);
  for (const auto& base : corpus) {
    // A chunk one byte longer than the input delivers it whole, which is the reference for the
    // byte-by-byte run.
    const auto whole = decodeAll(base, base.size() + 1);
    EXPECT_EQ(decodeAll(base, 1), whole);
    // Inputs over 4096 bytes get 20 rounds instead of 300.
    const int rounds = base.size() > 4096 ? 20 : 300;
    for (int i = 0; i < rounds; ++i) {
      std::string m = base;
      // Each round makes 1 to 4 edits: replace a byte, delete 1 to 3 bytes (erase clamps at the
      // end), or insert a random byte. Edits stop once the string is empty.
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const std::size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0: m[at] = static_cast<char>(rng()); break;
          case 1: m.erase(at, 1 + rng() % 3); break;
          default: m.insert(at, 1, static_cast<char>(rng())); break;
        }
      }
      // A random chunk size of 1 to 5 must give the same transcript as decoding the whole input.
      EXPECT_EQ(decodeAll(m, 1 + rng() % 5), decodeAll(m, m.size() + 1));
    }
  }
}

}  // namespace
