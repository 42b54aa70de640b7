// The tag1/tag2 actions on a real Session: every refusal with its status, text and the TagState
// it leaves, and a full run whose written record AES-GCM accepts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "h2wire/fetch_prepare.hpp"
#include "notary/ot_sender.hpp"
#include "notary/tag_sender.hpp"
#include "provider_core/tag/tag_routes.hpp"
#include "util/bytes.hpp"

namespace {

using qv::Bytes;
using qv::core::RouteFailure;
using qv::core::TagPhase;

// proto_member is raw JSON placed after ot_a, so it must bring its own leading comma, as in
// ,"proto":"h1". Left empty, the body has no proto at all. Nothing is escaped.
std::string tag1_body(std::string_view keystream, std::string_view ot_a,
                      std::string_view proto_member = "") {
  return "{\"seq\":7,\"keystream\":\"" + std::string(keystream) + "\",\"ot_a\":\"" +
         std::string(ot_a) + "\"" + std::string(proto_member) + "}";
}

// A session with its fetch recorded (secret (X-A, 1), (X-B, 22): 17 bytes as HTTP/1.1) and a
// host writer that keeps what it is given.
class TagRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::core::SessionInit init;
    init.id = qv::core::new_session_id();
    init.host = "example.test";
    session = std::make_shared<qv::core::Session>(std::move(init));
    open_with({{"X-A", "1"}, {"X-B", "22"}});
    write = [this](qv::core::Session& s,
                   std::span<const std::uint8_t> bytes) -> std::expected<void, RouteFailure> {
      // The record must be written inside the tls-call lock.
      held_tls_call_lock = !s.tls_call.mu.try_lock();
      if (!held_tls_call_lock) s.tls_call.mu.unlock();
      // Stands in for a lost host connection: the writer fails and the record is not added to
      // written.
      if (!host_up) return std::unexpected(qv::core::tag_failure::host_closed());
      written.emplace_back(bytes.begin(), bytes.end());
      return {};
    };
  }

  // Replaces the session's fetch record, so a test can call it again to swap the secret, for
  // instance for an empty one.
  void open_with(const qv::proto::HeaderList& secret) {
    auto record = qv::h2wire::prepare_fetch({}, secret, {});
    ASSERT_TRUE(record);
    std::lock_guard lock(session->state.mu);
    session->state.data.fetch_record = std::move(*record);
  }

  // Takes state.mu itself, so it must not be called from a scope that already holds that lock.
  TagPhase phase() {
    std::lock_guard lock(session->state.mu);
    return session->state.data.tag.phase;
  }

  qv::core::RouteResult run_tag1(const std::string& body) { return qv::core::tag1(*session, body); }
  // The tag2 body is binary but travels as text, so it is passed as a view of the same bytes.
  qv::core::RouteResult run_tag2(const Bytes& body) {
    return qv::core::tag2(*session, qv::as_text(body), write);
  }

  static void expect_failure(const qv::core::RouteResult& r, std::uint16_t status,
                             const std::string& message) {
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().message, message);
  }

  std::shared_ptr<qv::core::Session> session;
  qv::notary::OtSender sender;
  qv::core::HostWrite write;
  // The writer reads this flag when it is called, so a test can change it after SetUp.
  bool host_up = true;
  bool held_tls_call_lock = false;
  std::vector<Bytes> written;
  // Two hex digits for each of the 17 secret bytes and the content type byte.
  const std::string zero_keystream = std::string(36, '0');  // L = 18
};

TEST_F(TagRoutes, Tag1RefusalsBeforeTheComputationLeaveTheStateAlone) {
  auto bad_json = run_tag1("{\"seq\":1,\"keystream\":\"00\"}");
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().status, 400);
  // rfind with position 0 matches only at the start, so the parser may add details after the field
  // name.
  EXPECT_EQ(bad_json.error().message.rfind("bad Tag1Req: missing field `ot_a`", 0), 0u)
      << bad_json.error().message;

  // The proto value is case-sensitive: H1 is refused although h1 is valid.
  expect_failure(run_tag1(tag1_body(zero_keystream, sender.ot_a_hex(), ",\"proto\":\"H1\"")), 400,
                 "tag1: proto must be h1 or h2");
  EXPECT_EQ(phase(), TagPhase::None);

  {
    // Without a fetch record the session counts as not open, which is told apart from a recorded
    // fetch whose secret is empty, tried next.
    std::lock_guard lock(session->state.mu);
    session->state.data.fetch_record.reset();
  }
  expect_failure(run_tag1(tag1_body(zero_keystream, sender.ot_a_hex())), 409, "session not open");
  open_with({});
  expect_failure(run_tag1(tag1_body(zero_keystream, sender.ot_a_hex())), 409,
                 "this session has no secret block");
  EXPECT_EQ(phase(), TagPhase::None);

  // The secret is still empty at this point, yet the answer becomes 404: the check for a closed
  // session comes before the checks on the fetch.
  qv::core::close_session(*session, "closed by notary");
  expect_failure(run_tag1(tag1_body(zero_keystream, sender.ot_a_hex())), 404, "session closed");
}

TEST_F(TagRoutes, RefusedComputationAllowsACorrectedTag1) {
  // The session expects 18 keystream bytes, so 34 digits (17 bytes) and 38 digits (19 bytes) miss
  // on either side. The g case has the right length and fails on its last digit.
  struct Case {
    std::string body, message;
  } cases[] = {
      {tag1_body(std::string(34, '0'), sender.ot_a_hex()),
       "tag1: bad length: keystream must be L = content length + 1 bytes"},
      {tag1_body(std::string(38, '0'), sender.ot_a_hex()),
       "tag1: bad length: keystream must be L = content length + 1 bytes"},
      {tag1_body(std::string(35, '0') + "g", sender.ot_a_hex()),
       "tag1: bad encoding: keystream hex"},
      {tag1_body(zero_keystream, "abcd"), "tag1: bad encoding: ot_a hex32"},
      {tag1_body(zero_keystream, std::string(64, '0')),
       "tag1: invalid point: ot_a is the identity"},
      {tag1_body(zero_keystream, std::string(62, '0') + "80"),
       "tag1: invalid point: ot_a is not a valid Ristretto point"},
  };
  // All cases run on one session. If a refusal left the phase at anything but None, the next case
  // would get 409 instead of its own 400.
  for (const auto& c : cases) {
    expect_failure(run_tag1(c.body), 400, c.message);
    EXPECT_EQ(phase(), TagPhase::None) << c.message;
  }

  // Uppercase digits are accepted; the success also shows that the earlier refusals used nothing
  // up.
  auto ok = run_tag1(tag1_body(std::string(36, 'A'), sender.ot_a_hex()));  // no proto: h1
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->content_type, "application/octet-stream");
  EXPECT_EQ(ok->body.size(), 8192u);
  EXPECT_EQ(phase(), TagPhase::Tag1Done);
  {
    std::lock_guard lock(session->state.mu);
    EXPECT_EQ(session->state.data.tag1_proto, "h1");
    // The seq from the request body is kept with the secrets, where it outlives the tag1 call.
    EXPECT_EQ(session->state.data.tag.data->secrets.seq, 7u);
  }
  // A correct body is refused as well once tag1 is done, and the stored secrets stay in place for
  // tag2.
  expect_failure(run_tag1(tag1_body(zero_keystream, sender.ot_a_hex())), 409, "tag1 already done");
  EXPECT_EQ(phase(), TagPhase::Tag1Done);
}

TEST_F(TagRoutes, Tag2LengthCheckThenOneRecordThenSpent) {
  expect_failure(run_tag2(Bytes(8208, 0)), 409, "tag2 without tag1");
  EXPECT_EQ(phase(), TagPhase::None);

  auto reply = run_tag1(tag1_body(zero_keystream, sender.ot_a_hex(), ",\"proto\":\"h1\""));
  ASSERT_TRUE(reply);
  auto keys = sender.derive_keys(session->id, qv::as_bytes(reply->body));
  ASSERT_TRUE(keys);
  qv::notary::Block mask;
  mask.fill(0x42);
  // With empty message lists the opened messages are zero, so the record's tag must equal the
  // mask, 16 bytes of 0x42.
  Bytes body = qv::notary::tag2_body(*keys, {}, {}, mask);
  ASSERT_EQ(body.size(), 8208u);

  // The length is checked before the secrets are taken, so a body one byte short leaves Tag1Done
  // and the full body still works afterwards.
  expect_failure(run_tag2(Bytes(body.begin(), body.end() - 1)), 400,
                 "tag2 body must be 8208 bytes");
  EXPECT_EQ(phase(), TagPhase::Tag1Done);

  auto ok = run_tag2(body);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "{\"ok\":true}");
  // Set by the writer during the call: tag2 has to hold the tls-call lock while it hands over the
  // record.
  EXPECT_TRUE(held_tls_call_lock);
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(written[0].size(), 39u);
  EXPECT_EQ(qv::hex_encode(Bytes(written[0].begin(), written[0].begin() + 5)), "1703030022");
  // The keystream is zero, so the secret block shows unchanged between the 5-byte header and the
  // content type byte.
  EXPECT_EQ(qv::as_text(Bytes(written[0].begin() + 5, written[0].begin() + 22)),
            "X-A: 1\r\nX-B: 22\r\n");
  EXPECT_EQ(Bytes(written[0].end() - 16, written[0].end()), Bytes(16, 0x42));
  EXPECT_EQ(phase(), TagPhase::Spent);

  // Spent is final: a second tag2 has no secrets to use, and a new tag1 cannot start over.
  expect_failure(run_tag2(body), 409, "tag2 without tag1");
  expect_failure(run_tag1(tag1_body(zero_keystream, sender.ot_a_hex())), 409, "tag1 already done");
}

TEST_F(TagRoutes, Tag2WithoutHostConnectionSpendsTheSecrets) {
  ASSERT_TRUE(run_tag1(tag1_body(zero_keystream, sender.ot_a_hex())));
  host_up = false;
  // A body of zeros has the right length, so tag2 gets as far as the writer, which is where the
  // 502 comes from.
  expect_failure(run_tag2(Bytes(8208, 0)), 502, "connection to the host is closed");
  EXPECT_EQ(phase(), TagPhase::Spent);
  // The failed write has used up the secrets, so a retry gets 409 and not another 502, even if the
  // host came back.
  expect_failure(run_tag2(Bytes(8208, 0)), 409, "tag2 without tag1");
}

TEST_F(TagRoutes, CloseAfterTag1EndsTheProtocol) {
  ASSERT_TRUE(run_tag1(tag1_body(zero_keystream, sender.ot_a_hex())));
  qv::core::close_session(*session, "closed by notary");
  EXPECT_EQ(phase(), TagPhase::Spent);
  // Spent alone would give 409; the 404 shows that tag2 looks at the closed session first.
  expect_failure(run_tag2(Bytes(8208, 0)), 404, "session closed");
  EXPECT_TRUE(written.empty());
}

// A random source that holds the computation until the test lets it go, so the test can act
// while the state is Tag1Running.
struct HeldComputation {
  std::promise<void> release;
  // Initialised from release, so it must stay declared after it. Being a shared future, it can be
  // waited on more than once if the random source is called again.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};

  qv::proto::tag::OtOptions options() {
    // The random source keeps a pointer to this object, which must therefore outlive the
    // computation. With one worker it runs on the thread that called tag1.
    qv::proto::tag::OtOptions o;
    o.workers = 1;
    o.random = [this](std::size_t, std::span<std::uint8_t> out) {
      // Set before the wait, so the test learns that the computation has begun while it is still
      // held.
      entered = true;
      released.wait();
      qv::random_fill(out);
    };
    return o;
  }
  // Needs a tag1 that gets as far as its random source, since nothing else sets the flag.
  void wait_entered() {
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(TagRoutes, WhileTag1RunsOthersAreKeptOutAndACloseWins) {
  // Declared before the future, so it is destroyed after it; the future from std::async waits for
  // its task when destroyed, and the task uses this object.
  HeldComputation held;
  auto running = std::async(std::launch::async, [&] {
    return qv::core::tag1(*session, tag1_body(zero_keystream, sender.ot_a_hex()), held.options());
  });
  held.wait_entered();
  // phase() can take state.mu here, which shows that tag1 does not hold that lock while it
  // computes.
  EXPECT_EQ(phase(), TagPhase::Tag1Running);
  expect_failure(run_tag1(tag1_body(zero_keystream, sender.ot_a_hex())), 409, "tag1 already done");
  expect_failure(run_tag2(Bytes(8208, 0)), 409, "tag2 without tag1");

  // The close must come before the release: it takes effect during the computation, and tag1 has
  // to notice it on return.
  qv::core::close_session(*session, "closed by notary");
  held.release.set_value();
  // The computation itself succeeds, but its result is dropped because the session was closed in
  // the meantime.
  expect_failure(running.get(), 404, "session closed");
  EXPECT_EQ(phase(), TagPhase::Spent);
  // Neither the secrets nor the protocol may be stored after the close, or they would outlive the
  // session's end.
  std::lock_guard lock(session->state.mu);
  EXPECT_FALSE(session->state.data.tag.data);
  EXPECT_FALSE(session->state.data.tag1_proto);
}

TEST_F(TagRoutes, H2RecordThroughBothStepsAuthenticatesUnderAesGcm) {
  Bytes key(16);
  std::array<std::uint8_t, 12> nonce;
  qv::random_fill(key);
  qv::random_fill(nonce);
  auto shares = qv::notary::make_record_b_shares(key, nonce, 25);  // record B 24 bytes + 1
  ASSERT_TRUE(shares);
  // The extra member x is unknown to tag1 and has to be ignored, not refused.
  auto reply = run_tag1(tag1_body(qv::hex_encode(shares->keystream.bytes()), sender.ot_a_hex(),
                                  ",\"proto\":\"h2\",\"x\":[1]"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body.size(), 8192u);
  auto keys = sender.derive_keys(session->id, qv::as_bytes(reply->body));
  ASSERT_TRUE(keys);
  ASSERT_TRUE(run_tag2(qv::notary::seal_tag2_body(*keys, *shares).bytes()));
  ASSERT_EQ(written.size(), 1u);
  const Bytes& record = written[0];
  // 5 header bytes, 25 of ciphertext and 16 of tag.
  ASSERT_EQ(record.size(), 46u);

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes plain(25);
  Bytes tag(record.end() - 16, record.end());
  int len = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
  // The record header goes in as AAD through a null output pointer, before any ciphertext; the tag
  // is set before the final call, which verifies it.
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &len, record.data(), 5), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &len, record.data() + 5, 25), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len), 1);
  // The 25 bytes are a 9-byte CONTINUATION header, its 15-byte block and the content type 0x17, so
  // the h2 framing is encrypted along with the secret.
  EXPECT_EQ(qv::hex_encode(plain), "00000f0900000000011003782d6101311003782d6202323217");
  std::lock_guard lock(session->state.mu);
  EXPECT_EQ(session->state.data.tag1_proto, "h2");
}

}  // namespace
