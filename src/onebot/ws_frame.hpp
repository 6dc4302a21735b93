#pragma once
// WebSocket framing without I/O: the encoder builds the client's masked frames,
// the decoder takes whatever bytes have arrived and says what to do next.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vt::onebot {

namespace wsOp {
inline constexpr uint8_t continuation = 0;
inline constexpr uint8_t text = 1;
inline constexpr uint8_t binary = 2;
inline constexpr uint8_t close = 8;
inline constexpr uint8_t ping = 9;
inline constexpr uint8_t pong = 10;
}  // namespace wsOp

// A message (one frame or all fragments together) may hold at most this many bytes.
inline constexpr uint64_t kMaxMessage = 64ull << 20;

// One final frame, masked with key; payload is left as it is.
std::string encodeFrame(uint8_t opcode, std::string_view payload, const std::array<uint8_t, 4>& key);
// The same with a fresh key from the cryptographic random source.
std::string encodeClientFrame(uint8_t opcode, std::string_view payload);

// Room left in front of a payload for the largest client frame header.
inline constexpr std::size_t kFrameRoom = 14;
// buf holds kFrameRoom bytes of room, then the payload: it becomes one final
// masked client frame in place, so a large payload is never held twice.
void frameInPlace(std::string& buf, uint8_t opcode);

// The payload of the close frame that answers a received one: its status code only.
std::string_view closeReplyPayload(std::string_view received);

struct wsStep {
  enum Kind {
    needMore,  // every byte offered was used (or too few for a header): read more
    frame,     // a frame ended without anything to hand out (a fragment, a pong)
    message,   // data holds a complete text or binary message
    ping,      // data holds a ping's payload: answer with a pong
    close,     // data holds the answer's payload (the status code): send it, then end
    failed,    // err tells why; the connection is unusable
  };
  Kind kind = needMore;
  std::size_t used = 0;  // bytes of the input consumed; the rest must be offered again
  std::string data;
  Error err;
};

// Reassembles the server's frames. Offer the unconsumed input again after each
// step; payload bytes are copied as they come, so any split of the input works.
class wsDecoder {
 public:
  wsStep consume(std::string_view in);
  // Between frames (a new read deadline starts here).
  bool atFrameStart() const { return state_ == State::header; }

 private:
  enum class State { header, payload };
  wsStep finishFrame();

  State state_ = State::header;
  uint8_t opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  std::array<uint8_t, 4> key_{};
  uint64_t remaining_ = 0;
  uint64_t done_ = 0;      // payload bytes of the current frame so far (mask position)
  bool inMessage_ = false;  // a fragmented message is being collected
  std::string message_;     // data frames land here
  std::string control_;     // control frames land here
};

}  // namespace vt::onebot
