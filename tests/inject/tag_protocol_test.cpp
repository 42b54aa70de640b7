// tag1/tag2 computations: sizes, refusals of bad notary input, and the real OT run end to end
// against the notary-side sender, down to a record that OpenSSL's AES-GCM accepts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <string>

#include "h2wire/fetch_prepare.hpp"
#include "h2wire/hpack_request.hpp"
#include "notary/ot_sender.hpp"
#include "notary/tag_sender.hpp"
#include "proto/tag/ot_receiver.hpp"
#include "proto/tag/tag_combine.hpp"
#include "util/bytes.hpp"

namespace {

using qv::Bytes;
using qv::notary::Block;
using namespace qv::proto::tag;

// The same id goes to ot_receiver and to OtSender::derive_keys in these tests, so both sides of
// the OT work on one session value.
const std::string kSession = "0123456789abcdef0123456789abcdef";

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Two hex digits per keystream byte, for the record plus one trailing content type byte: a 17-byte
// record gives 36 digits. XOR with zeros changes nothing, so the ciphertext can be compared
// directly with the plaintext.
std::string zero_keystream(std::size_t record_b_len) {
  return std::string(2 * (record_b_len + 1), '0');
}

// Deterministic per-OT randomness: the bytes of OT i depend only on i.
OtOptions seeded(unsigned workers) {
  OtOptions o;
  o.workers = workers;
  o.random = [](std::size_t first, std::span<std::uint8_t> out) {
    // Each OT takes 64 bytes, the size of one SHA-512 digest, and each step writes a whole digest.
    // The length of out must therefore be a multiple of 64, or the last write would run past its
    // end.
    for (std::size_t k = 0; k * 64 < out.size(); ++k) {
      std::uint8_t index[8];
      // first + k is the number of the OT in the whole run, not in this worker's share. A share
      // starting at OT 10 thus gets the same bytes for OT 10 as a single worker would, which the
      // worker split test relies on.
      for (int b = 0; b < 8; ++b) index[b] = static_cast<std::uint8_t>((first + k) >> (8 * b));
      crypto_hash_sha512(out.data() + 64 * k, index, sizeof index);
    }
  };
  return o;
}

// For r = 17 the content is L = 18 with the type byte, which rounds up to 2 blocks of 16 and 256
// OTs, one per bit. The reply has 32 bytes per OT (8192), the tag2 body adds a 16-byte mask
// (8208), and the record is 5 + 18 + 16 = 39. The row with r = 15 fills one block exactly.
TEST(TagSizes, FollowRecordLength) {
  struct Case {
    std::size_t r, L, blocks, n_ot, reply, body, record;
  } cases[] = {
      {17, 18, 2, 256, 8192, 8208, 39},
      {15, 16, 1, 128, 4096, 4112, 37},
      {24, 25, 2, 256, 8192, 8208, 46},
      {2057, 2058, 129, 16512, 528384, 528400, 2079},
  };
  for (const auto& c : cases) {
    auto s = tag_sizes(c.r);
    EXPECT_EQ(s.plaintext_len, c.L);
    EXPECT_EQ(s.blocks, c.blocks);
    EXPECT_EQ(s.n_ot, c.n_ot);
    EXPECT_EQ(s.tag1_reply_bytes(), c.reply);
    EXPECT_EQ(s.tag2_body_bytes(), c.body);
    EXPECT_EQ(s.record_bytes(), c.record);
  }
  // 2057 is the largest record B: 2048 secret bytes behind a 9-byte HTTP/2 frame header. If the
  // secret limit changes, kMaxTag2Body has to move with it.
  EXPECT_EQ(tag_sizes(2057).tag2_body_bytes(), kMaxTag2Body);
}

TEST(OtReceiver, RefusesBadInputWithExactTexts) {
  qv::notary::OtSender sender;
  const std::string a = sender.ot_a_hex();
  const Bytes h1 = text_bytes("X-A: 1\r\nX-B: 22\r\n");
  // A valid 24-byte frame, 9 bytes of header and 15 of payload, from which the h2 refusals are
  // made.
  const Bytes h2 = qv::h2wire::h2_record_b(Bytes(15, 0x10))->bytes();
  // Returns a copy of the valid frame with one byte changed, so each case breaks a single header
  // field. Writing 0x10 at index 2, for example, announces 16 payload bytes where 15 follow.
  auto with_byte = [&](std::size_t at, std::uint8_t v) {
    Bytes b = h2;
    b[at] = v;
    return b;
  };
  std::string upper_a = a;
  for (auto& c : upper_a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string non_canonical(64, '0');
  non_canonical[62] = '8';  // top bit of the last byte set
  // The length stays at the correct 36 digits, so only the check of the digits themselves can
  // refuse this keystream.
  std::string bad_ks = zero_keystream(17);
  bad_ks[5] = 'g';

  // Apart from the field under test, the arguments are kept valid; even the wrong-sized records
  // come with a keystream of matching length. That way the exact text shows which check refused
  // the input. A bare 9-byte frame header is reported through secret_len_h2, while 8 bytes are
  // reported as a record that is too short.
  struct Case {
    const char* what;
    std::string session;
    Bytes record;
    RecordProtocol proto;
    std::string keystream, ot_a, display;
  } cases[] = {
      {"empty session", "", h1, RecordProtocol::H1, zero_keystream(17), a,
       "bad length: session_id must be 1..=256 bytes"},
      {"long session", std::string(257, 'a'), h1, RecordProtocol::H1, zero_keystream(17), a,
       "bad length: session_id must be 1..=256 bytes"},
      {"empty h1",
       kSession,
       {},
       RecordProtocol::H1,
       zero_keystream(0),
       a,
       "bad length: secret_len must be 1..=2048"},
      {"h1 2049", kSession, Bytes(2049, 'x'), RecordProtocol::H1, zero_keystream(2049), a,
       "bad length: secret_len must be 1..=2048"},
      {"h2 8 bytes", kSession, Bytes(h2.begin(), h2.begin() + 8), RecordProtocol::H2,
       zero_keystream(8), a, "bad length: h2 record B shorter than 10 bytes"},
      {"h2 type", kSession, with_byte(3, 0x01), RecordProtocol::H2, zero_keystream(24), a,
       "bad encoding: h2 record B must be a CONTINUATION frame on stream 1 without flags"},
      {"h2 flags", kSession, with_byte(4, 0x04), RecordProtocol::H2, zero_keystream(24), a,
       "bad encoding: h2 record B must be a CONTINUATION frame on stream 1 without flags"},
      {"h2 stream", kSession, with_byte(8, 0x03), RecordProtocol::H2, zero_keystream(24), a,
       "bad encoding: h2 record B must be a CONTINUATION frame on stream 1 without flags"},
      {"h2 length", kSession, with_byte(2, 0x10), RecordProtocol::H2, zero_keystream(24), a,
       "bad encoding: h2 record B must be a CONTINUATION frame on stream 1 without flags"},
      {"h2 empty block", kSession, Bytes{0, 0, 0, 9, 0, 0, 0, 0, 1}, RecordProtocol::H2,
       zero_keystream(9), a, "bad length: secret_len_h2 must be 1..=2048"},
      {"keystream short", kSession, h1, RecordProtocol::H1, zero_keystream(16), a,
       "bad length: keystream must be L = content length + 1 bytes"},
      {"keystream long", kSession, h1, RecordProtocol::H1, zero_keystream(18), a,
       "bad length: keystream must be L = content length + 1 bytes"},
      {"keystream g", kSession, h1, RecordProtocol::H1, bad_ks, a, "bad encoding: keystream hex"},
      {"ot_a short", kSession, h1, RecordProtocol::H1, zero_keystream(17), a.substr(2),
       "bad encoding: ot_a hex32"},
      {"ot_a not hex", kSession, h1, RecordProtocol::H1, zero_keystream(17), "zz" + a.substr(2),
       "bad encoding: ot_a hex32"},
      {"identity", kSession, h1, RecordProtocol::H1, zero_keystream(17), std::string(64, '0'),
       "invalid point: ot_a is the identity"},
      {"non-canonical", kSession, h1, RecordProtocol::H1, zero_keystream(17), non_canonical,
       "invalid point: ot_a is not a valid Ristretto point"},
      {"not on curve", kSession, h1, RecordProtocol::H1, zero_keystream(17),
       "02" + std::string(62, '0'), "invalid point: ot_a is not a valid Ristretto point"},
  };
  for (const auto& c : cases) {
    auto out = ot_receiver(c.session, c.record, c.proto, c.keystream, c.ot_a);
    // The test stops here on an unexpected success, because the next line reads the error, which
    // exists only on failure.
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().display(), c.display) << c.what;
  }

  // Hex digits are accepted in either case, both in the keystream (AbCd) and in ot_a, so the
  // refusals above are not caused by letter case.
  std::string upper_ks = zero_keystream(17);
  upper_ks.replace(0, 4, "AbCd");
  EXPECT_TRUE(ot_receiver(kSession, h1, RecordProtocol::H1, upper_ks, upper_a, seeded(1)));
}

TEST(OtReceiver, SeventeenByteBlockGivesTwoBlocksAndA39ByteRecord) {
  qv::notary::OtSender sender;
  const Bytes h1 = text_bytes("X-A: 1\r\nX-B: 22\r\n");
  // No options are passed, so this run uses the default random source and worker count; the sizes
  // and bits checked below depend on neither.
  auto out = ot_receiver(kSession, h1, RecordProtocol::H1, zero_keystream(17), sender.ot_a_hex());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->reply.size(), 8192u);
  EXPECT_EQ(out->secrets.sizes.n_ot, 256u);
  // Zero keystream: the ciphertext is the plaintext, and the choice bits are its bits.
  EXPECT_EQ(out->secrets.ciphertext.bytes().back(), 0x17);
  // Choice bits are stored one per byte, highest bit of each ciphertext byte first: 0x58 starts 0,
  // 1, so index 0 holds 0 and index 1 holds 1.
  EXPECT_EQ(out->secrets.choice_bits.bytes()[1], 1);  // 'X' = 0x58 = 0101 1000
  EXPECT_EQ(out->secrets.choice_bits.bytes()[0], 0);

  auto keys = sender.derive_keys(kSession, out->reply);
  ASSERT_TRUE(keys);
  Block mask{};
  mask.fill(0x5a);
  // tag_combine takes the secrets by move, so everything read from out->secrets has to be checked
  // before this call.
  auto record = tag_combine(std::move(out->secrets), qv::notary::tag2_body(*keys, {}, {}, mask));
  ASSERT_TRUE(record);
  const Bytes& r = record->bytes();
  ASSERT_EQ(r.size(), 39u);
  // The last two header bytes are the length 0x0022 = 34, which is 18 bytes of ciphertext plus the
  // 16-byte tag.
  EXPECT_EQ(qv::hex_encode(Bytes(r.begin(), r.begin() + 5)), "1703030022");
  EXPECT_EQ(Bytes(r.begin() + 5, r.begin() + 22), h1);
  // All M zero: every opened message is zero and the tag is the mask.
  EXPECT_EQ(Bytes(r.end() - 16, r.end()), Bytes(mask.begin(), mask.end()));
}

// Recomputes the tag independently: with random messages, the tag has to be the XOR of one message
// per OT, picked by that OT's choice bit, and the mask.
TEST(OtReceiver, TagIsMaskXorTheChosenMessages) {
  qv::notary::OtSender sender;
  const Bytes record_b = text_bytes("Authorization: Bearer abc\r\n");
  std::string keystream_hex;
  Bytes keystream(record_b.size() + 1);
  qv::random_fill(keystream);
  keystream_hex = qv::hex_encode(keystream);
  auto out = ot_receiver(kSession, record_b, RecordProtocol::H1, keystream_hex, sender.ot_a_hex());
  ASSERT_TRUE(out);
  // Copied out before the secrets are moved into tag_combine, since the expected tag is computed
  // from these bits.
  const Bytes choice = out->secrets.choice_bits.bytes();
  auto keys = sender.derive_keys(kSession, out->reply);
  ASSERT_TRUE(keys);

  std::vector<Block> m0(keys->size()), m1(keys->size());
  Block expected{};
  for (std::size_t i = 0; i < keys->size(); ++i) {
    qv::random_fill(m0[i]);
    qv::random_fill(m1[i]);
    // The receiver can open just one message of each pair: m1 where the ciphertext bit is 1, m0
    // where it is 0. Taking the wrong one for even a single OT would change the tag.
    const Block& chosen = choice[i] ? m1[i] : m0[i];
    for (int k = 0; k < 16; ++k) expected[k] ^= chosen[k];
  }
  Block mask{};
  qv::random_fill(mask);
  for (int k = 0; k < 16; ++k) expected[k] ^= mask[k];

  auto record = tag_combine(std::move(out->secrets), qv::notary::tag2_body(*keys, m0, m1, mask));
  ASSERT_TRUE(record);
  const Bytes& r = record->bytes();
  EXPECT_EQ(Bytes(r.end() - 16, r.end()), Bytes(expected.begin(), expected.end()));
  // The ciphertext is record B || 0x17 under the keystream.
  for (std::size_t k = 0; k < keystream.size(); ++k) {
    // One more byte than record B is encrypted: the content type 0x17 sits at the end, under the
    // last keystream byte.
    const std::uint8_t plain = k < record_b.size() ? record_b[k] : 0x17;
    EXPECT_EQ(r[5 + k], plain ^ keystream[k]);
  }
}

// Pins the order of the bits within a byte. With the lowest bit first, 'K' would start 1, 1 and
// the pass for i = 0 would produce u instead of zeros.
TEST(OtReceiver, OneNonZeroMessageShowsExactlyWhenItsBitIsOne) {
  qv::notary::OtSender sender;
  const Bytes record_b = text_bytes("K: v\r\n");  // 'K' = 0x4b: bits 0,1 = 0,1
  auto out =
      ot_receiver(kSession, record_b, RecordProtocol::H1, zero_keystream(6), sender.ot_a_hex());
  ASSERT_TRUE(out);
  auto keys = sender.derive_keys(kSession, out->reply);
  ASSERT_TRUE(keys);
  Block u{};
  u.fill(0xc3);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
    // Each pass needs its own receiver run, because tag_combine consumes the secrets, and its own
    // keys derived from that run's reply.
    auto again =
        ot_receiver(kSession, record_b, RecordProtocol::H1, zero_keystream(6), sender.ot_a_hex());
    ASSERT_TRUE(again);
    auto k2 = sender.derive_keys(kSession, again->reply);
    std::vector<Block> m0(k2->size()), m1(k2->size());
    // All other messages and the mask are zero, so the tag is u when choice bit i is 1 and 16 zero
    // bytes when it is 0.
    m1[i] = u;
    auto record = tag_combine(std::move(again->secrets), qv::notary::tag2_body(*k2, m0, m1, {}));
    ASSERT_TRUE(record);
    Bytes tag(record->bytes().end() - 16, record->bytes().end());
    EXPECT_EQ(tag, i == 1 ? Bytes(u.begin(), u.end()) : Bytes(16, 0)) << i;
  }
}

// A 100-byte record gives L = 101, so 7 blocks and 896 OTs. Three workers cannot share these
// evenly, which exercises unequal shares; a count of 0 has to give the same result too.
TEST(OtReceiver, ResultDoesNotDependOnTheWorkerSplit) {
  qv::notary::OtSender sender;
  const Bytes record_b(100, 'q');
  // Seeded randomness and a single sender make the runs comparable byte for byte; with the default
  // random source the replies would differ anyway.
  auto reference = ot_receiver(kSession, record_b, RecordProtocol::H1, zero_keystream(100),
                               sender.ot_a_hex(), seeded(1));
  ASSERT_TRUE(reference);
  for (unsigned workers : {2u, 3u, 7u, 0u}) {
    auto split = ot_receiver(kSession, record_b, RecordProtocol::H1, zero_keystream(100),
                             sender.ot_a_hex(), seeded(workers));
    ASSERT_TRUE(split);
    EXPECT_EQ(split->reply, reference->reply) << workers;
    // The keys are compared as well as the reply, as a share stored at the wrong position could
    // otherwise go unnoticed until the tag is combined.
    EXPECT_EQ(split->secrets.keys.bytes(), reference->secrets.keys.bytes()) << workers;
    EXPECT_EQ(split->secrets.choice_bits.bytes(), reference->secrets.choice_bits.bytes());
  }
}

TEST(OtReceiver, FreshRandomnessPerRun) {
  qv::notary::OtSender sender;
  const Bytes record_b = text_bytes("X: y\r\n");
  auto one =
      ot_receiver(kSession, record_b, RecordProtocol::H1, zero_keystream(6), sender.ot_a_hex());
  auto two =
      ot_receiver(kSession, record_b, RecordProtocol::H1, zero_keystream(6), sender.ot_a_hex());
  ASSERT_TRUE(one && two);
  // Session, record, keystream and ot_a are identical in both runs, so only the receiver's own
  // randomness can make the replies differ.
  EXPECT_NE(one->reply, two->reply);
}

TEST(TagCombine, WrongBodyLengthIsBadLength) {
  qv::notary::OtSender sender;
  auto out = ot_receiver(kSession, text_bytes("X: y\r\n"), RecordProtocol::H1, zero_keystream(6),
                         sender.ot_a_hex());
  ASSERT_TRUE(out);
  // Six bytes plus the type byte fit in one block, so 128 OTs need 128 x 32 + 16 = 4112 bytes;
  // this body is one byte short.
  auto record = tag_combine(std::move(out->secrets), Bytes(4111, 0));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().display(), "bad length: tag2 must be n_ot x 32 + 16 bytes");
}

// Decrypts a TLS 1.3 record with AES-GCM (AAD = its 5-byte header); nullopt if the tag fails.
std::optional<Bytes> gcm_open(const Bytes& key, const std::array<std::uint8_t, 12>& nonce,
                              const Bytes& record) {
  // The deleter frees the context on the failure return as well as on success.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // A key that is not 16 bytes long is treated as an AES-256 key, so callers must pass 16 or 32
  // bytes.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  // The record must hold at least the 5-byte header and 16-byte tag; the subtraction is unsigned
  // and would wrap on anything shorter.
  const std::size_t body = record.size() - 5 - 16;
  Bytes plain(body);
  int len = 0;
  Bytes tag(record.end() - 16, record.end());
  // The order matters: key and nonce first, then the header as AAD (a null output pointer marks it
  // as such), then the ciphertext. The expected tag must be set before the final call, which is
  // where it is verified.
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, record.data(), 5) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, record.data() + 5, static_cast<int>(body)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    return std::nullopt;
  }
  // The plaintext still ends with the content type byte, so callers compare it with record B plus
  // 0x17.
  return plain;
}

struct GcmCase {
  const char* what;
  Bytes record_b;
  RecordProtocol proto;
  std::size_t key_len;
};

// The notary's full side: GCM keystream, OT keys, the GHASH-shaped messages and mask.
Bytes run_gcm(const GcmCase& c, const Bytes& key, const std::array<std::uint8_t, 12>& nonce) {
  // A new sender for each call, so two runs with the same key and nonce share no OT values on
  // either side.
  qv::notary::OtSender sender;
  // The keystream and shares must also cover the content type byte that follows record B.
  const std::size_t L = c.record_b.size() + 1;
  auto shares = qv::notary::make_record_b_shares(key, nonce, L);
  EXPECT_TRUE(shares);
  auto out = ot_receiver(kSession, c.record_b, c.proto, qv::hex_encode(shares->keystream.bytes()),
                         sender.ot_a_hex());
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  auto keys = sender.derive_keys(kSession, out->reply);
  EXPECT_TRUE(keys);
  auto record =
      tag_combine(std::move(out->secrets), qv::notary::seal_tag2_body(*keys, *shares).bytes());
  EXPECT_TRUE(record);
  return record->bytes();
}

TEST(OtReceiver, RecordAuthenticatesUnderRealAesGcm) {
  auto h2 = qv::h2wire::prepare_fetch({}, {{"X-A", "1"}, {"X-B", "22"}}, {});
  ASSERT_TRUE(h2);
  const Bytes h2_record_b = qv::h2wire::record_b(*h2, "h2")->bytes();
  Bytes long_block;
  // Each line is 17 bytes, so the twelve give 204 and, with the type byte, 13 blocks of which the
  // last is partly filled.
  for (int i = 0; i < 12; ++i) {
    auto line = "X-Key-" + std::to_string(100 + i) + ": abcd\r\n";
    long_block.insert(long_block.end(), line.begin(), line.end());
  }
  // The cases cover a partly filled second block (18 bytes), exactly one full block (16 bytes),
  // both key sizes, and the h2 framing.
  const GcmCase cases[] = {
      {"h1 17 bytes, AES-128", text_bytes("X-A: 1\r\nX-B: 22\r\n"), RecordProtocol::H1, 16},
      {"h1 15 bytes, AES-256", text_bytes("X-A: 1\r\nX-B: 2\r"), RecordProtocol::H1, 32},
      {"h2 24 bytes, AES-128", h2_record_b, RecordProtocol::H2, 16},
      {"h1 216 bytes, AES-128", long_block, RecordProtocol::H1, 16},
  };
  for (const auto& c : cases) {
    Bytes key(c.key_len);
    std::array<std::uint8_t, 12> nonce;
    qv::random_fill(key);
    qv::random_fill(nonce);
    const Bytes record = run_gcm(c, key, nonce);
    // OpenSSL knows nothing of the OT steps, so a record it opens has the right header, ciphertext
    // and tag for this key and nonce.
    auto plain = gcm_open(key, nonce, record);
    ASSERT_TRUE(plain) << c.what;
    Bytes expected = c.record_b;
    expected.push_back(0x17);
    EXPECT_EQ(*plain, expected) << c.what;
    // Fresh OT randomness, same keys: the same record.
    if (&c == &cases[0]) {
      // AES-GCM gives one result for a fixed key, nonce, header and plaintext, so the randomness
      // of the OTs has to cancel out completely.
      EXPECT_EQ(run_gcm(c, key, nonce), record) << c.what;
    }
  }
}

}  // namespace
