// Verification of a notary result: acceptance of both response forms and encodings, and each
// rejection text in the order the checks run.
#include <gtest/gtest.h>

#include <functional>

#include "compress_util.hpp"
#include "result_scenario.hpp"

namespace {
using qv::proto::BodyBox;
using qv::proto::Proof;
using qv::proto::ResultReq;
using qv::test::ResultScenario;

// Content-Length is 5, the length of "hello". Later cases rely on this text being well formed, so
// that each one breaks exactly the part it is about.
const std::string kH1 =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
// The HTTP/2 text form has no reason phrase after the status, and its header names are lower case.
// expect_rejections tells the two forms apart by the "HTTP/2 " prefix.
const std::string kH2 = "HTTP/2 200\r\ncontent-type: application/json\r\n\r\n{\"a\":1}";

// The round trip the other tests vary: proof_for describes the response and its decoded body,
// request signs the proof and seals the response into the box, and verify opens and checks both.
// Header names keep their case and their order in the result.
TEST(ResultVerify, AcceptsHttp1Response) {
  ResultScenario s;
  auto r = s.verify(s.request(s.proof_for(kH1, "hello", 200), kH1));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(qv::as_text(r->body), "hello");
  EXPECT_EQ(qv::as_text(r->raw), kH1);
  EXPECT_EQ(r->headers,
            (qv::proto::HeaderList{{"Content-Type", "text/plain"}, {"Content-Length", "5"}}));
  EXPECT_EQ(r->proof.task_id, "task-1");
  EXPECT_EQ(r->proof.v, 1u);
  EXPECT_EQ(r->proof.status, 200);
}

TEST(ResultVerify, AcceptsHttp2FormAnnouncedInTag1) {
  ResultScenario s;
  // The scenario's tag1 must agree with the form of the delivered response. With "h1" here the
  // same kH2 response would be refused, as DeliveredBytesAndProtocol shows.
  s.tag1_proto = "h2";
  auto r = s.verify(s.request(s.proof_for(kH2, "{\"a\":1}", 200), kH2));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(qv::as_text(r->body), "{\"a\":1}");
  EXPECT_EQ(r->proof.alpn, "h2");
}

TEST(ResultVerify, EncodedBodiesAreDigestedAfterDecoding) {
  // 5000 equal characters pack into far fewer bytes, so the packed and the decoded body differ in
  // both size and digest and cannot be confused.
  const std::string text(5000, 'x');
  for (auto [coding, packed] : {std::pair{"gzip", qv::test::gzip_bytes(text)},
                                std::pair{"br", qv::test::brotli_bytes(text)}}) {
    ResultScenario s;
    // Content-Length counts the packed bytes as sent, while the proof built below takes the digest
    // of the decoded text.
    std::string response = std::string("HTTP/1.1 200 OK\r\nContent-Encoding: ") + coding +
                           "\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" +
                           packed;
    auto ok = s.verify(s.request(s.proof_for(response, text, 200), response));
    ASSERT_TRUE(ok) << coding << ": " << ok.error();
    EXPECT_EQ(ok->body.size(), text.size());
    // Only the digest's input changes: it now covers the packed bytes. The response is the same
    // and its own digest still matches, so the body check has to be the one that fails.
    auto over_packed = s.verify(s.request(s.proof_for(response, packed, 200), response));
    ASSERT_FALSE(over_packed);
    EXPECT_EQ(over_packed.error(), "body_sha256 does not match the decoded body") << coding;
  }
}

// A mutation of the request (after or before signing), the expected rejection.
struct Rejection {
  const char* name;
  // An edit made here is covered by the signature, so the proof stays authentic and a later check
  // has to find the fault.
  std::function<void(ResultScenario&, Proof&)> before_signing;     // may be empty
  // An edit made here leaves the old signature in place. A changed proof field therefore fails at
  // the signature, while a changed box gets past it, because the signature does not cover the box.
  std::function<void(ResultScenario&, ResultReq&)> after_signing;  // may be empty
  // Compared for equality with the whole error, so a reworded message fails the case.
  std::string text;
  std::string response = kH1;
};

// Builds a fresh scenario for each case, so keys, tag1 or path changed by one mutation cannot leak
// into the next. An accepted request ends the whole loop through ASSERT_FALSE, while a wrong error
// text is reported and the remaining cases still run.
void expect_rejections(const std::vector<Rejection>& cases) {
  for (const auto& c : cases) {
    ResultScenario s;
    // The body has to match the chosen response, or the body digest would fail in cases that test
    // something else. For a response that cannot be parsed the value has no effect, since parsing
    // fails first.
    std::string body = c.response.starts_with("HTTP/2 ") ? "{\"a\":1}" : "hello";
    Proof p = s.proof_for(c.response, body, 200);
    if (c.before_signing) c.before_signing(s, p);
    ResultReq r = s.request(p, c.response);
    if (c.after_signing) c.after_signing(s, r);
    auto v = s.verify(std::move(r));
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error(), c.text) << c.name;
  }
}

std::string mismatch(const char* field) {
  return std::string("proof does not match the session: ") + field;
}

TEST(ResultVerify, SignatureTrustAndEpochComeFirst) {
  // Opening this box would give a body_box error. The cases using it expect a key or epoch error
  // instead, which proves that those checks run before the box is touched.
  const auto garbage_box = [](ResultScenario&, ResultReq& r) {
    r.body_box = BodyBox{"x", "y", "!"};
  };
  // The cases go from encoding to meaning. The "not a point" key has 62 + 2 = 64 hex digits, so it
  // passes the length check and fails only when decoded as a point. Status 201 set after signing
  // gives a signature error, not a status error. The epoch is a day number, now / 86400, and the
  // last case signs one two days ahead.
  expect_rejections({
      {"pubkey not hex", nullptr, [](auto&, ResultReq& r) { r.proof.pubkey = "zz"; },
       "bad encoding: pubkey hex32"},
      {"pubkey 63 digits", nullptr, [](auto&, ResultReq& r) { r.proof.pubkey.pop_back(); },
       "bad encoding: pubkey hex32"},
      {"pubkey not a point", nullptr,
       [](auto&, ResultReq& r) { r.proof.pubkey = std::string(62, 'f') + "7f"; },
       "invalid point: ed25519 pubkey"},
      {"sig 127 digits", nullptr, [](auto&, ResultReq& r) { r.proof.sig.pop_back(); },
       "bad encoding: signature hex64"},
      {"field changed after signing", nullptr, [](auto&, ResultReq& r) { r.proof.status = 201; },
       "auth failure: bad proof signature"},
      {"signature by another key", nullptr,
       [](auto&, ResultReq& r) {
         qv::test::NotarySigner other;
         Proof p = r.proof;
         qv::test::sign_proof(other, p);
         // Only the signature is taken from the copy. The proof keeps its own pubkey, so a
         // signature made with one key is checked against another.
         r.proof.sig = p.sig;
       },
       "auth failure: bad proof signature"},
      {"untrusted signer, box never opened",
       [](ResultScenario& s, Proof&) { s.keys = qv::core::NotaryKeySet::make_static({}, false); },
       garbage_box, "proof is signed by an untrusted key"},
      {"epoch two days off", [](auto& s, Proof& p) { p.epoch = s.now / 86400 + 2; }, garbage_box,
       "proof epoch does not match the signing key's epoch"},
  });
}

TEST(ResultVerify, BoxErrors) {
  // Turns an edit of the box alone into an after_signing mutation. The proof and its signature
  // stay valid, so each error comes from the box and carries the "body_box: " prefix.
  const auto box = [](std::function<void(BodyBox&)> f) {
    return [f](ResultScenario&, ResultReq& r) { f(r.body_box); };
  };
  // Each case spoils one part and leaves the others as sealed. The oversized ct has 22,369,625
  // characters, which is 1 more than a multiple of 4 and so cannot be base64 either. The expected
  // size error shows that the length is checked before decoding.
  expect_rejections({
      {"epk", nullptr, box([](BodyBox& b) { b.epk += "00"; }), "body_box: bad encoding: epk hex32"},
      {"nonce", nullptr, box([](BodyBox& b) { b.nonce = "00"; }),
       "body_box: bad encoding: nonce hex12"},
      {"too large", nullptr, box([](BodyBox& b) { b.ct = std::string(22'369'625, 'A'); }),
       "body_box: bad length: box too large"},
      {"ct base64", nullptr, box([](BodyBox& b) { b.ct += "="; }),
       "body_box: bad encoding: ct base64"},
      {"low-order epk", nullptr, box([](BodyBox& b) { b.epk = std::string(64, '0'); }),
       "body_box: invalid point: low-order epk"},
      {"other session", nullptr,
       [](ResultScenario& s, ResultReq& r) {
         // This box is well formed and sealed to the right public key, but for another session id.
         // It fails at the last step, the decryption, which shows that a box cannot be moved
         // between sessions.
         r.body_box = qv::notary::seal_delivery_box(s.pub, "ffffffffffffffffffffffffffffffff",
                                                    qv::as_bytes(kH1));
       },
       "body_box: crypto failure: delivery open"},
  });
}

TEST(ResultVerify, ProofAgainstSessionInOrder) {
  // The edits happen before signing, so these proofs carry a good signature and fail only in the
  // comparison with the session.
  const auto proof = [](std::function<void(Proof&)> f) {
    return [f](ResultScenario&, Proof& p) { f(p); };
  };
  // Fields are compared as exact text: a lower-case method, a capital in the provider, a trailing
  // dot on the host or a space after a header value is a mismatch. Header order counts too. A time
  // of UINT64_MAX has to be refused like any other late time and must not wrap into the window.
  expect_rejections({
      {"v", proof([](Proof& p) {
         // Two faults in one proof: the error names v, so v is compared before task_id. The next
         // case shows in the same way that task_id comes before op.
         p.v = 2;
         p.task_id = "other";
       }),
       nullptr, mismatch("v")},
      {"task_id", proof([](Proof& p) {
         p.task_id = "task-2";
         p.op = "o";
       }),
       nullptr, mismatch("task_id")},
      {"op", proof([](Proof& p) { p.op = "x.user.posts.api.v1"; }), nullptr, mismatch("op")},
      {"provider", proof([](Proof& p) { p.provider = "Provider.near"; }), nullptr,
       mismatch("provider")},
      {"host", proof([](Proof& p) { p.host = "api.example.test."; }), nullptr, mismatch("host")},
      {"method lower case", proof([](Proof& p) { p.method = "get"; }), nullptr, mismatch("method")},
      {"path", proof([](Proof& p) { p.path = "/2/tweets/21"; }), nullptr, mismatch("path")},
      {"time 31 s before creation", [](auto& s, Proof& p) { p.time = s.created - 31; }, nullptr,
       mismatch("time")},
      {"time 31 s ahead", [](auto& s, Proof& p) { p.time = s.now + 31; }, nullptr,
       mismatch("time")},
      {"time saturates", proof([](Proof& p) { p.time = UINT64_MAX; }), nullptr, mismatch("time")},
      {"headers_before value", proof([](Proof& p) { p.headers_before[1].second += " "; }), nullptr,
       mismatch("headers_before")},
      {"headers_before order",
       proof([](Proof& p) { std::swap(p.headers_before[0], p.headers_before[1]); }), nullptr,
       mismatch("headers_before")},
      {"headers_after", proof([](Proof& p) {
         p.headers_after.push_back({"X", "1"});
       }),
       nullptr, mismatch("headers_after")},
      {"secret_len", proof([](Proof& p) { p.secret_len = 18; }), nullptr, mismatch("secret_len")},
      {"tls_version", proof([](Proof& p) { p.tls_version = "TLSv1_2"; }), nullptr,
       mismatch("tls_version")},
  });
}

// The accepted window runs from 30 s before the session's creation to 30 s after now, both ends
// included. An offset of -30 passes and -31 fails; the 31 s cases on both sides are in
// ProofAgainstSessionInOrder.
TEST(ResultVerify, TimeWindowEdges) {
  for (auto [offset, ok] : {std::pair{-30, true}, std::pair{-31, false}}) {
    ResultScenario s;
    Proof p = s.proof_for(kH1, "hello", 200);
    p.time = s.created + offset;
    auto v = s.verify(s.request(p, kH1));
    EXPECT_EQ(v.has_value(), ok) << offset << ": " << (v ? "" : v.error());
  }
  ResultScenario s;
  Proof p = s.proof_for(kH1, "hello", 200);
  p.time = s.now + 30;
  EXPECT_TRUE(s.verify(s.request(p, kH1)));
  s.path.reset();  // an op without a fixed path: the proof's path is not compared
  // request signs the proof again on each call, so the new path is covered by the signature. The
  // time stays at the upper edge from the check before.
  p.path = "/anything";
  EXPECT_TRUE(s.verify(s.request(p, kH1)));
}

TEST(ResultVerify, DeliveredBytesAndProtocol) {
  const auto tamper = [](ResultScenario& s, ResultReq& r) {
    std::string changed = kH1;
    // Changing 'o' to 'O' keeps the length at 5, so the response still parses. The box is sealed
    // properly for this session and opens, which leaves the digest of the response to notice the
    // change.
    changed.back() = 'O';
    r.body_box = qv::notary::seal_delivery_box(s.pub, s.session_id, qv::as_bytes(changed));
  };
  // A status line without the blank line that ends the headers. The proof is made for these same
  // bytes, so their digest matches and the parser is what refuses them.
  const std::string unparsable = "HTTP/1.1 200 OK\r\n";
  expect_rejections({
      {"tampered body byte", nullptr, tamper,
       "response_sha256 does not match the delivered response"},
      {"unparsable", nullptr, nullptr, "response: response has no header terminator", unparsable},
      {"h2 form with http/1.1 alpn", [](auto&, Proof& p) { p.alpn = "http/1.1"; }, nullptr,
       mismatch("alpn"), kH2},
      {"h1 with h2 alpn, tag1 h1: alpn first",
       [](ResultScenario& s, Proof& p) {
         // tag1 agrees with the delivered HTTP/1.1 form, so the signed alpn is the only thing that
         // disagrees.
         s.tag1_proto = "h1";
         p.alpn = "h2";
       },
       nullptr, mismatch("alpn")},
      {"tag1 announced h1, h2 form delivered",
       [](ResultScenario& s, Proof&) { s.tag1_proto = "h1"; }, nullptr,
       "delivered response does not match the protocol announced in tag1", kH2},
      {"tag1 announced h2, h1 delivered", [](ResultScenario& s, Proof&) { s.tag1_proto = "h2"; },
       nullptr, "delivered response does not match the protocol announced in tag1"},
      {"body digest", [](auto&, Proof& p) { p.body_sha256 = std::string(64, '0'); }, nullptr,
       "body_sha256 does not match the decoded body"},
      {"digest upper case",
       [](auto&, Proof& p) {
         // The digest is compared as text, not as decoded bytes, so the same value in upper-case
         // hex is refused.
         for (auto& c : p.response_sha256) c = static_cast<char>(std::toupper(c));
       },
       nullptr, "response_sha256 does not match the delivered response"},
      {"status", [](auto&, Proof& p) { p.status = 201; }, nullptr,
       "proof status does not match the response status line"},
  });
}

}  // namespace
