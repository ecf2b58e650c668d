#pragma once
// What the AF_CAN preload shim and the virtual bus server say over their SOCK_SEQPACKET Unix socket.
//
// A message of exactly 16 bytes is a `struct can_frame`, in either direction. Anything else starts
// with kMagic and a kind; no control message is 16 bytes long. On connecting, the server sends Hello
// with the connection's member number. Bind goes over the connection it binds (no frames flow to it
// before); Lookup and Filter go over a short-lived second connection, so that a reply never has to
// be fished out from among frames. Bind to index 0 (SocketCAN's "any") binds the first interface.

#include <cstdint>

namespace sim::vcan::wire {

inline constexpr std::uint32_t kMagic = 0x4F52'5643;  // "ORVC"
inline constexpr std::uint32_t kFrameSize = 16;
inline constexpr int kFirstIndex = 100;                // interface indexes served: 100, 101, ...
inline constexpr const char* kSocketEnv = "ORV_VCAN_SOCKET";

enum Kind : std::uint32_t { kHello = 1, kLookup = 2, kBind = 3, kFilter = 4, kIndexName = 5 };

struct Header {
  std::uint32_t magic = kMagic;
  std::uint32_t kind = 0;
};

/// Hello (server → client), and every reply: `value` is the member number, the interface index,
/// 0 for success or -errno.
struct Reply {
  Header h;
  std::int32_t value = 0;
};
static_assert(sizeof(Reply) == 12);

struct Lookup {
  Header h{kMagic, kLookup};
  char name[16] = {};
};
static_assert(sizeof(Lookup) == 24);

/// Index to name (if_indextoname, SIOCGIFNAME); answered by a NameReply, or a Reply with -ENODEV.
struct IndexName {
  Header h{kMagic, kIndexName};
  std::int32_t ifindex = 0;
};
static_assert(sizeof(IndexName) == 12);

struct NameReply {
  Header h{kMagic, kIndexName};
  char name[16] = {};
};
static_assert(sizeof(NameReply) == 24);

struct Bind {
  Header h{kMagic, kBind};
  std::int32_t ifindex = 0;
};
static_assert(sizeof(Bind) == 12);

struct FilterEntry {
  std::uint32_t id = 0;
  std::uint32_t mask = 0;
};

/// Followed by `count` FilterEntry (SocketCAN's can_filter words); 20 + 8n bytes, never 16.
struct FilterHead {
  Header h{kMagic, kFilter};
  std::uint32_t member = 0;
  std::uint32_t count = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(FilterHead) == 20);

inline constexpr std::uint32_t kMaxFilters = 512;

}  // namespace sim::vcan::wire
