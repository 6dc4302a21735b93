/*
 * Builds and parses WebSocket frames without doing any I/O. Outgoing client frames get a
 * final-frame header and a masking key drawn from a per-thread pool of random bytes. The frame is
 * built either into a new string (encodeFrame) or in place, behind the kFrameRoom bytes reserved
 * before a payload (frameInPlace). wsDecoder::consume keeps the header, key and progress of the
 * current frame between calls, so the caller can offer any split of its input. finishFrame then
 * turns a completed frame into a step that the reader acts on.
 */
#include "onebot/ws_frame.hpp"

#include <cstring>

#include "core/token.hpp"

namespace vt::onebot {

namespace {

// The final-frame header of a masked client frame: opcode, length form, key.
void appendHeader(std::string& out, uint8_t opcode, uint64_t n, const std::array<uint8_t, 4>& key) {
  // Example: a 300-byte text payload gives 0x81, then 0xFE (mask bit plus 126), then the length
  // bytes 0x01 0x2C, then the 4 key bytes: 8 bytes in all. Lengths over 0xFFFF take 0xFF and 8
  // length bytes, which is the 14-byte maximum that kFrameRoom reserves.
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (n <= 125) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0xFE));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  for (uint8_t k : key) out.push_back(static_cast<char>(k));
}

void mask(char* p, uint64_t n, const std::array<uint8_t, 4>& key) {
  // i & 3 is i mod 4, cycling through the key; running the same call again unmasks.
  for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

}  // namespace

std::string encodeFrame(uint8_t opcode, std::string_view payload, const std::array<uint8_t, 4>& key) {
  std::string out;
  out.reserve(kFrameRoom + payload.size());
  appendHeader(out, opcode, payload.size(), key);
  const std::size_t start = out.size();
  out.append(payload);
  mask(out.data() + start, payload.size(), key);
  return out;
}

namespace {
// Masking keys are drawn from the system's random source a page at a time,
// not with a call of their own for every frame.
std::array<uint8_t, 4> nextMaskKey() {
  // 4096 bytes hold 1024 keys and divide evenly by 4, so used reaches pool.size() exactly.
  // Starting used at that value fills the pool on a thread's first call.
  thread_local std::array<unsigned char, 4096> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    randomBytes(pool.data(), pool.size());
    used = 0;
  }
  std::array<uint8_t, 4> key{};
  std::memcpy(key.data(), pool.data() + used, key.size());
  used += key.size();
  return key;
}
}  // namespace

std::string encodeClientFrame(uint8_t opcode, std::string_view payload) {
  return encodeFrame(opcode, payload, nextMaskKey());
}

void frameInPlace(std::string& buf, uint8_t opcode) {
  // Requires buf.size() >= kFrameRoom. Example: a 300-byte payload has an 8-byte header, so unused
  // is 6. The header is copied to bytes 6 to 13, right before the payload, and the first 6 bytes
  // are erased.
  const uint64_t n = buf.size() - kFrameRoom;
  const auto key = nextMaskKey();
  mask(buf.data() + kFrameRoom, n, key);
  std::string head;
  appendHeader(head, opcode, n, key);
  const std::size_t unused = kFrameRoom - head.size();
  std::memcpy(buf.data() + unused, head.data(), head.size());
  buf.erase(0, unused);  // moves the frame forward within the same buffer
}

// The first two bytes are the status code. A shorter payload is returned whole, so an empty close
// is answered with an empty one.
std::string_view closeReplyPayload(std::string_view received) { return received.substr(0, 2); }

namespace {
bool knownOpcode(uint8_t op) {
  switch (op) {
    case wsOp::continuation:
    case wsOp::text:
    case wsOp::binary:
    case wsOp::close:
    case wsOp::ping:
    case wsOp::pong:
      return true;
    default:
      return false;
  }
}

wsStep failStep(std::size_t used, std::string msg) {
  wsStep s;
  s.kind = wsStep::failed;
  s.used = used;
  s.err = Error{std::move(msg)};
  return s;
}
}  // namespace

wsStep wsDecoder::consume(std::string_view in) {
  std::size_t pos = 0;
  if (state_ == State::header) {
    // With too few bytes for the header, this returns needMore with nothing used; the same bytes
    // come again with more behind them.
    if (in.size() < 2) return {};
    const auto b0 = static_cast<uint8_t>(in[0]);
    const auto b1 = static_cast<uint8_t>(in[1]);
    const uint8_t len7 = b1 & 0x7F;
    // Length 126 means a 16-bit big-endian length follows, and 127 means a 64-bit one. Frames from
    // the server are accepted whether masked or not.
    const std::size_t extLen = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const bool masked = (b1 & 0x80) != 0;
    const std::size_t headerLen = 2 + extLen + (masked ? 4 : 0);
    if (in.size() < headerLen) return {};
    uint64_t len = len7;
    if (extLen > 0) {
      len = 0;
      for (std::size_t i = 0; i < extLen; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    }
    const uint8_t op = b0 & 0x0F;
    // Checked before any payload is read or buffered. Control frames between
    // fragments do not count toward the message being collected.
    if (len > kMaxMessage) return failStep(headerLen, "消息过大");
    if (op == wsOp::continuation && inMessage_ && message_.size() + len > kMaxMessage)
      return failStep(headerLen, "消息过大");
    if (!knownOpcode(op)) return failStep(headerLen, fmt::format("未知帧类型 {}", op));
    if (op == wsOp::continuation && !inMessage_) return failStep(headerLen, "意外的续帧");

    opcode_ = op;
    fin_ = (b0 & 0x80) != 0;
    masked_ = masked;
    if (masked) {
      for (std::size_t i = 0; i < 4; ++i) key_[i] = static_cast<uint8_t>(in[2 + extLen + i]);
    }
    remaining_ = len;
    done_ = 0;
    // A new data frame resets message_, while a continuation keeps appending to it. Control frames
    // go to control_, so a ping between fragments leaves the collected message alone.
    if (op == wsOp::text || op == wsOp::binary) {
      // A new message replaces one still in progress; its buffer takes the frame's exact size.
      inMessage_ = false;
      message_ = std::string();
      message_.reserve(len);
    } else if (op >= wsOp::close) {
      control_.clear();
      control_.reserve(len);
    }
    state_ = State::payload;
    pos = headerLen;
  }

  std::string& target = opcode_ >= wsOp::close ? control_ : message_;
  const std::size_t avail = in.size() - pos;
  // Copies as much payload as has arrived. The mask index continues from done_, so a frame split
  // across calls still unmasks correctly: with 5 of 10 bytes in the first call, the sixth byte
  // uses key_[1].
  const std::size_t n = remaining_ < avail ? static_cast<std::size_t>(remaining_) : avail;
  if (n > 0) {
    const std::size_t start = target.size();
    target.append(in.substr(pos, n));
    if (masked_) {
      for (std::size_t i = 0; i < n; ++i)
        target[start + i] = static_cast<char>(target[start + i] ^ key_[(done_ + i) & 3]);
    }
    remaining_ -= n;
    done_ += n;
    pos += n;
  }
  // An unfinished frame reports needMore together with the bytes used. A zero-length frame skips
  // this and finishes at once.
  if (remaining_ > 0) {
    wsStep s;
    s.used = pos;
    return s;
  }
  wsStep s = finishFrame();
  s.used = pos;
  return s;
}

wsStep wsDecoder::finishFrame() {
  state_ = State::header;
  wsStep s;
  switch (opcode_) {
    case wsOp::text:
    case wsOp::binary:
    case wsOp::continuation:
      // A data frame that is not final only marks the message as being collected.
      if (!fin_) {
        inMessage_ = true;
        s.kind = wsStep::frame;
        return s;
      }
      inMessage_ = false;
      s.kind = wsStep::message;
      s.data = std::move(message_);
      message_ = std::string();
      return s;
    case wsOp::close:
      s.kind = wsStep::close;
      s.data = std::string(closeReplyPayload(control_));
      return s;
    case wsOp::ping:
      s.kind = wsStep::ping;
      s.data = std::move(control_);
      control_ = std::string();
      return s;
    // Pongs need no reply; the frame kind still lets the reader restart its deadline.
    default:  // pong
      s.kind = wsStep::frame;
      return s;
  }
}

}  // namespace vt::onebot
