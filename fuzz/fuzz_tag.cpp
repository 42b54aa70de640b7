// The tag protocol's input handling. Mode 0 (tag1): session id, record B, keystream hex and
// ot_a hex taken from the input, run through the OT receiver. Mode 1 (tag2): the input is the
// tag2 body, combined with the secrets of one fixed, valid tag1 run. Sizes of what comes out
// must match the sizes derived from record B.
#include <decaf/point_255.h>

#include "fuzz_support.hpp"
#include "proto/tag/ot_receiver.hpp"
#include "proto/tag/tag_combine.hpp"
#include "util/bytes.hpp"

namespace {

using namespace qv::proto::tag;

constexpr std::size_t kMaxFuzzRecordB = 40;  // up to three blocks: OTs are costly

OtOptions fixed_options() {
  OtOptions options;
  options.workers = 1;
  options.random = [](std::size_t first_ot, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(first_ot * 131 + i * 7 + 1);
  };
  return options;
}

std::string base_point_hex() {
  std::uint8_t enc[DECAF_255_SER_BYTES];
  decaf_255_point_encode(enc, decaf_255_point_base);
  return qv::hex_encode(std::span<const std::uint8_t>(enc, sizeof enc));
}

const Tag1Output& template_run() {
  static const Tag1Output out = [] {
    const std::string record_b = "X-Key: secret\r\n";
    const std::string keystream(2 * (record_b.size() + 1), '0');
    auto r = ot_receiver("fuzz-session",
                         {reinterpret_cast<const std::uint8_t*>(record_b.data()), record_b.size()},
                         RecordProtocol::H1, keystream, base_point_hex(), fixed_options());
    if (!r) std::abort();
    return std::move(*r);
  }();
  return out;
}

TagSecrets copy_of(const TagSecrets& s) {
  TagSecrets c;
  c.ciphertext = qv::SecretBytes(qv::Bytes(s.ciphertext.bytes()));
  c.choice_bits = qv::SecretBytes(qv::Bytes(s.choice_bits.bytes()));
  c.keys = qv::SecretBytes(qv::Bytes(s.keys.bytes()));
  c.sizes = s.sizes;
  c.seq = s.seq;
  return c;
}

void fuzz_tag1(qv::fuzz::InputSplitter& in, bool h2) {
  auto session = in.until('\x1d');
  auto record_b = in.until('\x1d').substr(0, kMaxFuzzRecordB);
  auto keystream = in.until('\x1d');
  auto ot_a = in.rest();
  auto out = ot_receiver(
      session, {reinterpret_cast<const std::uint8_t*>(record_b.data()), record_b.size()},
      h2 ? RecordProtocol::H2 : RecordProtocol::H1, keystream, ot_a, fixed_options());
  if (!out) {
    QV_FUZZ_CHECK(!out.error().display().empty());
    return;
  }
  const auto sizes = tag_sizes(record_b.size());
  QV_FUZZ_CHECK(out->reply.size() == sizes.tag1_reply_bytes());
  QV_FUZZ_CHECK(out->secrets.choice_bits.size() == sizes.n_ot);
  QV_FUZZ_CHECK(out->secrets.keys.size() == sizes.n_ot * kKeyBytes);
}

void fuzz_tag2(std::string_view body) {
  const auto& tmpl = template_run();
  auto record = tag_combine(copy_of(tmpl.secrets),
                            {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  QV_FUZZ_CHECK(record.has_value() == (body.size() == tmpl.secrets.sizes.tag2_body_bytes()));
  if (record) QV_FUZZ_CHECK(record->size() == tmpl.secrets.sizes.record_bytes());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::fuzz::silence_logs();
  template_run();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = qv::fuzz::pick_case(data, size, 3);
  if (!input) return 0;
  qv::fuzz::InputSplitter in(input->text());
  switch (input->choice) {
    case 0:
      fuzz_tag1(in, false);
      break;
    case 1:
      fuzz_tag1(in, true);
      break;
    default:
      fuzz_tag2(in.rest());
      break;
  }
  return 0;
}
