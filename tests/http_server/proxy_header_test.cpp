// The PROXY protocol header: the parser on a table of v1 and v2 headers, and the server reading
// it at the start of real loopback connections (split reads, data right after the header,
// refusals without a reply, the client address as the per-address key).
#include <gtest/gtest.h>

#include <variant>

#include "http_server/proxy_header.hpp"
#include "test_server.hpp"
#include "util/cidr.hpp"

namespace qv::test {
namespace {

using namespace qv::http;

// Builds PROXY protocol headers byte by byte and checks them at two levels. One table of headers
// drives the parser directly, first whole and then cut at each possible prefix. The server tests
// send headers over loopback connections to a handler that answers with the remote address it
// sees, so the reply body shows which address the server adopted. A header must be the first thing
// on its connection, and later requests on that connection go without one.
std::string v2_header(std::uint8_t version_command, std::uint8_t family_transport,
                      std::string block, std::optional<std::uint16_t> length = std::nullopt) {
  // The length is given explicitly because the signature contains a zero byte, at which a plain C
  // string would end.
  std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
  out += static_cast<char>(version_command);
  out += static_cast<char>(family_transport);
  // An explicit length can disagree with the block, for headers that announce more bytes than they
  // carry.
  std::uint16_t n = length.value_or(static_cast<std::uint16_t>(block.size()));
  // The length is sent high byte first: 2000 is 0x07d0 and goes out as 07 d0.
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n & 0xff);
  return out + block;
}

// Source 10.1.2.3:4000, destination 10.9.9.9:443.
std::string v4_block() {
  // Two addresses of four bytes, then the two ports high byte first: 0x0fa0 is 4000 and 0x01bb is
  // 443.
  return std::string("\x0a\x01\x02\x03\x0a\x09\x09\x09\x0f\xa0\x01\xbb", 12);
}

// Source [2001:db8::1]:4000, destination [2001:db8::2]:443.
std::string v6_block() {
  // Both addresses start as 16 zero bytes, so just the non-zero ones are set below. With the ports
  // the block has 36 bytes, which makes the whole header 52.
  std::string src(16, '\0'), dst(16, '\0');
  src[0] = dst[0] = '\x20', src[1] = dst[1] = '\x01', src[2] = dst[2] = '\x0d';
  src[3] = dst[3] = '\xb8', src[15] = '\x01', dst[15] = '\x02';
  return src + dst + std::string("\x0f\xa0\x01\xbb", 4);
}

// One value for each alternative of the parser's result: a complete header, a request for more
// bytes, or a refusal.
enum class Want { kHeader, kMore, kInvalid };

// Rows that expect a refusal leave the last two fields at their defaults, as the test does not
// look at them.
struct Case {
  const char* name;
  std::string bytes;
  Want want;
  std::string client = {};  // kHeader: "ip:port", or empty for "no client address"
  std::size_t length = 0;   // kHeader: header bytes; kMore: at least this many more
};

// In v2 rows the first byte holds version and command (0x21 is version 2, PROXY) and the second
// family and transport (0x11 is TCP over IPv4). A truncated v1 line asks for 1 byte, as its end
// cannot be known. A v2 header asks up to its 16 fixed bytes, then up to its announced length: 7
// bytes need 9 more, 20 of 28 need 8. The largest accepted block is 12 + 1012 = 1024 bytes, while
// 2000 is refused from the fixed part alone.
std::vector<Case> cases() {
  const std::string v1_tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n";
  const std::string v1_tcp6 = "PROXY TCP6 2001:db8::1 2001:db8::2 1234 443\r\n";
  // 16 fixed bytes and a 12-byte block, 28 in all; the truncated rows are cut from it.
  const std::string v2_v4 = v2_header(0x21, 0x11, v4_block());
  return {
      {"v1 TCP4", v1_tcp4, Want::kHeader, "192.0.2.1:56324", v1_tcp4.size()},
      {"v1 TCP6", v1_tcp6, Want::kHeader, "[2001:db8::1]:1234", v1_tcp6.size()},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Want::kHeader, "", 15},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ::1 ::2 1 2\r\n", Want::kHeader, "", 27},
      {"v1 data after the header", v1_tcp4 + "GET / HTTP/1.1\r\n", Want::kHeader, "192.0.2.1:56324",
       v1_tcp4.size()},
      {"v1 port 0", "PROXY TCP4 1.2.3.4 5.6.7.8 0 80\r\n", Want::kHeader, "1.2.3.4:0", 33},
      {"v1 empty", "", Want::kMore, "", 1},
      {"v1 truncated", v1_tcp4.substr(0, 20), Want::kMore, "", 1},
      {"v1 truncated before LF", v1_tcp4.substr(0, v1_tcp4.size() - 1), Want::kMore, "", 1},
      {"v1 bad signature", "PROXX TCP4 1.2.3.4 5.6.7.8 1 2\r\n", Want::kInvalid},
      {"v1 plain request", "GET / HTTP/1.1\r\n\r\n", Want::kInvalid},
      {"v1 one wrong byte is refused at once", "PR0", Want::kInvalid},
      {"v1 LF without CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", Want::kInvalid},
      {"v1 five fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", Want::kInvalid},
      {"v1 seven fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", Want::kInvalid},
      {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", Want::kInvalid},
      {"v1 family mismatch", "PROXY TCP4 ::1 ::2 1 2\r\n", Want::kInvalid},
      {"v1 bad protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", Want::kInvalid},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", Want::kInvalid},
      {"v1 port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", Want::kInvalid},
      {"v1 control byte", "PROXY TCP4 1.2.3.4\t5.6.7.8 1 2\r\n", Want::kInvalid},
      {"v1 oversized line", "PROXY UNKNOWN " + std::string(100, 'a'), Want::kInvalid},
      {"v2 IPv4", v2_v4, Want::kHeader, "10.1.2.3:4000", 28},
      {"v2 IPv6", v2_header(0x21, 0x21, v6_block()), Want::kHeader, "[2001:db8::1]:4000", 52},
      {"v2 LOCAL", v2_header(0x20, 0x00, ""), Want::kHeader, "", 16},
      {"v2 LOCAL ignores an address block", v2_header(0x20, 0x11, v4_block()), Want::kHeader, "",
       28},
      {"v2 UNSPEC names no client", v2_header(0x21, 0x00, ""), Want::kHeader, "", 16},
      {"v2 TLVs after the addresses are skipped",
       v2_header(0x21, 0x11, v4_block() + std::string("\x04\x00\x04test", 7)), Want::kHeader,
       "10.1.2.3:4000", 35},
      {"v2 data after the header", v2_v4 + "GET /", Want::kHeader, "10.1.2.3:4000", 28},
      {"v2 truncated signature", v2_v4.substr(0, 7), Want::kMore, "", 9},
      {"v2 truncated addresses", v2_v4.substr(0, 20), Want::kMore, "", 8},
      {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12), Want::kInvalid},
      {"v2 version 1 in binary form", v2_header(0x11, 0x11, v4_block()), Want::kInvalid},
      {"v2 unknown command", v2_header(0x22, 0x11, v4_block()), Want::kInvalid},
      {"v2 unknown family", v2_header(0x21, 0x41, v4_block()), Want::kInvalid},
      {"v2 datagram", v2_header(0x21, 0x12, v4_block()), Want::kInvalid},
      {"v2 IPv4 block too short", v2_header(0x21, 0x11, v4_block().substr(0, 8)), Want::kInvalid},
      {"v2 IPv6 block too short", v2_header(0x21, 0x21, v4_block()), Want::kInvalid},
      {"v2 oversized length refused before its bytes", v2_header(0x21, 0x11, "", 2000),
       Want::kInvalid},
      {"v2 largest length taken", v2_header(0x21, 0x11, v4_block() + std::string(1012, '\0')),
       Want::kHeader, "10.1.2.3:4000", 16 + 1024},
  };
}

// The span does not own the bytes, so the string must outlive it. A temporary string would be gone
// at the end of the calling statement.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ProxyHeaderParse, Table) {
  // The loop keeps the returned vector alive, so the references and the spans made from its
  // strings stay valid.
  for (const auto& c : cases()) {
    // Adds the row's name to failure messages, which would otherwise not tell the rows apart.
    SCOPED_TRACE(c.name);
    auto parsed = parse_proxy_header(bytes_of(c.bytes));
    switch (c.want) {
      case Want::kHeader: {
        auto* h = std::get_if<ProxyHeader>(&parsed);
        // A wrong alternative ends the whole test here, since the pointer is used right below;
        // mismatched values let the table go on.
        ASSERT_NE(h, nullptr);
        // The length counts the header alone, even when request bytes follow it: the caller needs
        // it to find where the request starts.
        EXPECT_EQ(h->length, c.length);
        // A header that names no client compares as an empty string.
        EXPECT_EQ(h->client ? h->client->to_string() : std::string(), c.client);
        break;
      }
      case Want::kMore: {
        auto* m = std::get_if<ProxyNeedMore>(&parsed);
        ASSERT_NE(m, nullptr);
        // Compared exactly: asking for too few bytes would also be an error in this table.
        EXPECT_EQ(m->at_least, c.length);
        break;
      }
      case Want::kInvalid: {
        auto* bad = std::get_if<ProxyInvalid>(&parsed);
        ASSERT_NE(bad, nullptr);
        // A refusal must say why, but its wording is left open.
        EXPECT_FALSE(bad->reason.empty());
        break;
      }
    }
  }
}

// Every valid header, given one byte at a time, asks for more until its last byte arrives and
// never for more than the header still lacks.
TEST(ProxyHeaderParse, EveryPrefixOfAValidHeaderAsksForTheRest) {
  for (const auto& c : cases()) {
    if (c.want != Want::kHeader) continue;
    SCOPED_TRACE(c.name);
    // Runs to the header's length and not to the end of the bytes, because some rows carry data
    // after the header. The empty prefix is included.
    for (std::size_t n = 0; n < c.length; ++n) {
      auto parsed = parse_proxy_header(bytes_of(c.bytes).first(n));
      auto* m = std::get_if<ProxyNeedMore>(&parsed);
      ASSERT_NE(m, nullptr) << "prefix of " << n << " bytes";
      // Asking for more than the rest would leave a reader waiting for bytes the peer has no
      // reason to send. With 20 of 28 bytes given, at most 8 may be asked for.
      EXPECT_LE(n + m->at_least, c.length);
    }
  }
}

// The server with the PROXY protocol on: each request is answered with its remote address.
HttpServerConfig proxy_config(std::string_view trusted = "127.0.0.1") {
  auto config = test_config();
  config.proxy_protocol = true;
  // The parse result is used unchecked, so the argument must be a valid address or network. A bare
  // address without a prefix length is accepted too.
  config.trusted_proxies.push_back(*net::Cidr::parse(trusted));
  return config;
}

// Puts the address in the reply body, where a client can compare it as text.
void echo_address(Request r) {
  const auto& remote = r.remote_address();
  (void)r.respond(text_reply(200, remote ? remote->to_string() : "none"));
}

// Sends one request, optionally with a header in front, and returns the address the server
// reports. Failures come back as texts that cannot equal an address, so a comparison with an
// expected address fails and shows them.
std::string remote_seen(RawConnection& c, std::string_view before_request = {}) {
  // Header and request are joined into one send; without a header this is a later request on a
  // connection already introduced.
  if (!c.send(std::string(before_request) + get_request("/"))) return "send failed";
  auto reply = c.read_reply();
  return reply ? reply->body : "no reply";
}

TEST(ProxyHeaderServer, ClientAddressReplacesThePeerAddress) {
  TestServer server(proxy_config(), echo_address);
  struct {
    const char* name;
    std::string header;
    std::string want;
  } rows[] = {
      {"v1", "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", "192.0.2.1:56324"},
      {"v1 IPv6", "PROXY TCP6 2001:db8::1 ::1 1234 443\r\n", "[2001:db8::1]:1234"},
      {"v2", v2_header(0x21, 0x11, v4_block()), "10.1.2.3:4000"},
      {"v2 IPv6", v2_header(0x21, 0x21, v6_block()), "[2001:db8::1]:4000"},
  };
  // Each row needs its own connection, because the header is read once, at the start.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = server.client();
    // Header and request in one write: the request bytes right after the header are kept.
    EXPECT_EQ(remote_seen(c, row.header), row.want);
    // Keep-alive: a second request on the connection has the same address.
    EXPECT_EQ(remote_seen(c), row.want);
  }
}

TEST(ProxyHeaderServer, LocalAndUnknownKeepTheProxyAddress) {
  TestServer server(proxy_config(), echo_address);
  // Both forms are valid headers that name no client: the v2 LOCAL command and the v1 UNKNOWN
  // protocol.
  for (const std::string& header : {v2_header(0x20, 0x00, ""), std::string("PROXY UNKNOWN\r\n")}) {
    auto c = server.client();
    // Only the address is compared, as the port is picked by the system for each connection.
    EXPECT_TRUE(remote_seen(c, header).starts_with("127.0.0.1:"));
  }
}

TEST(ProxyHeaderServer, HeaderSplitAcrossReads) {
  TestServer server(proxy_config(), echo_address);
  // In pieces of five bytes the 41-byte v1 line takes nine sends and the 28-byte v2 header six.
  // The cuts fall inside the signature as well as inside the addresses.
  for (const std::string& header : {std::string("PROXY TCP4 192.0.2.9 198.51.100.1 7 443\r\n"),
                                    v2_header(0x21, 0x11, v4_block())}) {
    auto c = server.client();
    // Each piece goes out on its own; the pause lets the server read it before the next.
    for (std::size_t at = 0; at < header.size(); at += 5) {
      ASSERT_TRUE(c.send(header.substr(at, 5)));
      // Also checks that a partial header draws no reply.
      EXPECT_EQ(c.read_some(20ms), "");
    }
    // The request follows in a send of its own, so the header must be complete without any request
    // byte behind it.
    EXPECT_NE(remote_seen(c), "no reply");
  }
}

TEST(ProxyHeaderServer, RefusedWithoutAReply) {
  auto config = proxy_config();
  // Short enough for the stalled row to be closed well inside the 3 s allowed below.
  config.request_read_deadline = 300ms;
  TestServer server(config, echo_address);
  struct {
    const char* name;
    std::string sent;
    bool end_write;
  } rows[] = {
      {"no header", get_request("/"), false},
      {"bad v2 signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + get_request("/"), false},
      {"oversized v2 length", v2_header(0x21, 0x11, "", 4000), false},
      {"truncated then closed", "PROXY TCP4 192.0.2.1", true},
      {"truncated and stalled past the head deadline",
       v2_header(0x21, 0x11, v4_block()).substr(0, 20), false},
      {"malformed v1", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n" + get_request("/"), false},
  };
  // Once the protocol is on, a header is required: even a valid plain request is refused. Unlike a
  // stalled request head, which gets a 408, a stalled proxy header is met with silence.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = server.client();
    ASSERT_TRUE(c.send(row.sent));
    // Ends the sending direction only, so a reply would still reach the client and be caught
    // below.
    if (row.end_write) c.shutdown_write();
    std::string seen;
    EXPECT_TRUE(c.closed_within(3s, &seen));
    EXPECT_EQ(seen, "");
  }
}

TEST(ProxyHeaderServer, UntrustedSourceIsClosedWithoutAReply) {
  TestServer server(proxy_config("127.0.0.2/32"), echo_address);
  auto untrusted = server.client();
  // The header itself is valid, so the source address is the one ground for refusal.
  ASSERT_TRUE(untrusted.send("PROXY TCP4 192.0.2.1 198.51.100.1 1 443\r\n" + get_request("/")));
  std::string seen;
  EXPECT_TRUE(untrusted.closed_within(3s, &seen));
  EXPECT_EQ(seen, "");
  auto trusted = server.client_from("127.0.0.2");
  // The same header is accepted from the trusted address, which shows that the setting made the
  // difference.
  EXPECT_EQ(remote_seen(trusted, "PROXY TCP4 192.0.2.1 198.51.100.1 1 443\r\n"), "192.0.2.1:1");
}

// The per-address cap counts the client named in the header, not the proxy's address.
TEST(ProxyHeaderServer, PerAddressCapUsesTheClientAddress) {
  auto config = proxy_config();
  config.max_connections_per_ip = 2;
  TestServer server(config, echo_address);
  // The last octet is the one part that varies, so it decides which client a connection is counted
  // for.
  auto header_for = [](int last_octet) {
    return "PROXY TCP4 192.0.2." + std::to_string(last_octet) + " 198.51.100.1 1000 443\r\n";
  };
  std::vector<RawConnection> first;
  for (int i = 0; i < 2; ++i) {
    first.push_back(server.client());
    // Waiting for the reply makes sure the server has read the header and counted this connection
    // before the next one opens. It also fixes the order of age: first[0] is the oldest.
    EXPECT_NE(remote_seen(first.back(), header_for(7)), "no reply");
  }
  // Another client behind the same proxy has its own cap.
  auto other = server.client();
  // This is the third connection from the proxy's own address; counting by that address would
  // already exceed the cap of 2.
  EXPECT_NE(remote_seen(other, header_for(8)), "no reply");
  // A third connection of 192.0.2.7 evicts that address's oldest one, nobody else's.
  auto third = server.client();
  EXPECT_NE(remote_seen(third, header_for(7)), "no reply");
  EXPECT_TRUE(first[0].closed_within(3s));
  // Sent without a header: the surviving connection keeps working under the address it already
  // has.
  EXPECT_NE(remote_seen(first[1]), "no reply");
  EXPECT_NE(remote_seen(other), "no reply");
}

// IPv6 clients are counted by network: many addresses of one /64 share one per-address cap,
// while another /64 has its own.
TEST(ProxyHeaderServer, AddressesOfOneIpv6NetworkShareOnePerAddressCap) {
  auto config = proxy_config();
  config.max_connections_per_ip = 2;
  TestServer server(config, echo_address);
  // Source [2001:db8:0:<net>::<host>]:4000 to [2001:db8::2]:443.
  auto header_for = [](int net, int host) {
    std::string src(16, '\0'), dst(16, '\0');
    src[0] = dst[0] = '\x20', src[1] = dst[1] = '\x01', src[2] = dst[2] = '\x0d';
    src[3] = dst[3] = '\xb8', dst[15] = '\x02';
    // Bytes 0 to 7 are the /64 network, so this byte selects the network. It is the low half of
    // the fourth group: 1 gives 2001:db8:0:1.
    src[7] = static_cast<char>(net);
    // The host number fills the last group and lies outside the /64, so it changes the address but
    // not the network. It must fit in 16 bits.
    src[14] = static_cast<char>(host >> 8), src[15] = static_cast<char>(host & 0xff);
    return v2_header(0x21, 0x21, src + dst + std::string("\x0f\xa0\x01\xbb", 4));
  };
  std::vector<RawConnection> first;
  for (int host = 1; host <= 2; ++host) {
    first.push_back(server.client());
    // The count goes by network, yet the handler must still see the exact host. Hosts 1 and 2 read
    // the same in decimal and in hexadecimal, so std::to_string gives the expected text.
    EXPECT_EQ(remote_seen(first.back(), header_for(1, host)),
              "[2001:db8:0:1::" + std::to_string(host) + "]:4000")
        << "the request keeps the full client address";
  }
  auto other_network = server.client();
  // Uses host 1 again, so that it differs from the first client in the network part alone.
  EXPECT_NE(remote_seen(other_network, header_for(2, 1)), "no reply");
  // A third address of the first /64 evicts that network's oldest connection, nobody else's.
  auto third = server.client();
  // Host 0x1234 has not been seen before; if full addresses were counted, it would be a first
  // connection and nothing would be evicted.
  EXPECT_NE(remote_seen(third, header_for(1, 0x1234)), "no reply");
  EXPECT_TRUE(first[0].closed_within(3s));
  EXPECT_NE(remote_seen(first[1]), "no reply");
  // The other network's connection still answers, so the eviction stayed within the first /64.
  EXPECT_NE(remote_seen(other_network), "no reply");
}

}  // namespace
}  // namespace qv::test
