// tag1 and tag2 bodies from the record's shares and the OT sender.
#include "notary/tag_sender.hpp"

#include <sodium.h>

#include <algorithm>

#include "util/json_text.hpp"

namespace qv::notary {

// Builds the two messages that the notary sends for one record. Starting a sender makes the shares
// and a fresh OT sender, and both stay in the object because the second message depends on what
// the first one announced. The provider's reply to the first message then yields one key pair per
// OT, which encrypts the share messages for the second.
Result<TagSender> TagSender::start(const RecordBJob& job) {
  auto shares = make_record_b_shares(job.key, job.nonce, job.inner_len);
  if (!shares) return std::unexpected(shares.error());
  TagSender s;
  s.seq_ = job.seq;
  s.proto_ = job.proto;
  s.shares_ = std::move(*shares);
  s.ot_ = std::make_unique<OtSender>();
  return s;
}

SecretBytes seal_tag2_body(const std::vector<OtKeyPair>& keys, const RecordBShares& shares) {
  // With n_ot at 3 the body has 112 bytes: 96 for the OT messages and 16 for the mask.
  SecretBytes body(Bytes(32 * shares.n_ot + 16));
  auto& out = body.mutable_bytes();
  const auto& m = shares.messages.bytes();
  for (std::size_t i = 0; i < shares.n_ot && i < keys.size(); ++i) {
    for (std::size_t k = 0; k < 16; ++k) {
      // For i = 1 the first ciphertext fills bytes 32 to 47 and the second 48 to 63.
      out[32 * i + k] = keys[i].key0[k] ^ m[32 * i + k];
      out[32 * i + 16 + k] = keys[i].key1[k] ^ m[32 * i + 16 + k];
    }
  }
  std::copy(shares.mask.begin(), shares.mask.end(), out.end() - 16);
  return body;
}

std::string TagSender::tag1_body() const {
  std::string keystream_hex = hex_encode(shares_.keystream.bytes());
  json::Writer w;
  w.begin_object();
  w.key("seq").number(seq_);
  w.key("keystream").string(keystream_hex);
  w.key("ot_a").string(ot_->ot_a_hex());
  w.key("proto").string(proto_);
  w.end_object();
  wipe(keystream_hex);
  return w.take();
}

Result<SecretBytes> TagSender::tag2_body(std::string_view session_id,
                                         std::span<const std::uint8_t> tag1_reply) const {
  if (tag1_reply.size() != tag1_reply_size()) {
    return fail("tag1 reply of " + std::to_string(tag1_reply.size()) + " bytes, expected " +
                std::to_string(tag1_reply_size()));
  }
  auto keys = ot_->derive_keys(session_id, tag1_reply);
  if (!keys) return std::unexpected(keys.error());
  // The sealing loop stops at the shorter of the two counts, so a mismatch must be refused before
  // it.
  if (keys->size() != shares_.n_ot) return fail("OT count differs from the record's");
  SecretBytes body = seal_tag2_body(*keys, shares_);
  // The pads have been used by now, so they are cleared before the vector releases its memory.
  for (auto& k : *keys) {
    sodium_memzero(k.key0.data(), k.key0.size());
    sodium_memzero(k.key1.data(), k.key1.size());
  }
  return body;
}

}  // namespace qv::notary
