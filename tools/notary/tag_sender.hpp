// The notary's half of the tag protocol for one record B: the tag1 request (keystream and OT
// point A) and, from the provider's tag1 reply, the tag2 body (the OT messages encrypted under
// the OT keys, then the tag mask). Transport-free, so the same code runs over HTTP and in tests.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "notary/exchange.hpp"
#include "notary/ot_sender.hpp"
#include "notary/tag_shares.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

// e0_i = key0_i XOR M0_i and e1_i = key1_i XOR M1_i for every OT, then the mask. `keys` must
// hold shares.n_ot pairs.
SecretBytes seal_tag2_body(const std::vector<OtKeyPair>& keys, const RecordBShares& shares);

class TagSender {
 public:
  static Result<TagSender> start(const RecordBJob& job);

  // {"seq":..,"keystream":hex,"ot_a":hex,"proto":"h1"|"h2"}. Holds the keystream: wipe after use.
  std::string tag1_body() const;
  std::size_t n_ot() const { return shares_.n_ot; }
  std::size_t tag1_reply_size() const { return 32 * shares_.n_ot; }
  // e0_i ‖ e1_i per OT, then the mask. Refuses a reply of the wrong size or with invalid points.
  Result<SecretBytes> tag2_body(std::string_view session_id,
                                std::span<const std::uint8_t> tag1_reply) const;

 private:
  TagSender() = default;
  std::uint64_t seq_ = 0;
  std::string proto_;
  RecordBShares shares_;
  std::unique_ptr<OtSender> ot_;
};

}  // namespace qv::notary
