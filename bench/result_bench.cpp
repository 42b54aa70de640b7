// Cost of verifying the largest result the result route admits (24 MiB ResultReq carrying a
// sealed response of 16 MiB minus the tag), beside the bare cryptography of the same size (one
// ChaCha20-Poly1305 open and two SHA-256 passes over 16 MiB), and a 4 MiB gzip-encoded body.
// Peak resident memory is reported as a counter (process-wide high-water mark).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/resource.h>
#include <zlib.h>

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "notary/delivery_seal.hpp"
#include "proto/proof_signed.hpp"
#include "proto/records.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "provider_core/result/result_verify.hpp"
#include "util/json_text.hpp"

namespace {

// Measures the time and memory needed to check a signed, sealed result, with plain cryptography
// and JSON reading alone as yardsticks. Fixture plays the notary: it signs a proof over the hashes
// of a response, seals that response for a delivery key and writes both as JSON text. The
// verification benchmarks build it once, then parse its text afresh in each iteration, because
// verify_result takes the parsed request by move. Its proof and its expectations() must agree
// field by field, and kNow serves as proof time, creation time and current time, so the result
// does not age between runs.
constexpr std::size_t kPlaintext = 16 * 1024 * 1024 - 16;  // ct + tag = exactly 16 MiB
constexpr std::size_t kResultReq = 24 * 1024 * 1024;
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kSession = "00112233445566778899aabbccddeeff";

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return qv::hex_encode(d);
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format, matching the Content-Encoding: gzip of the response.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete; the
  // string is then cut to the bytes really written.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The second number in statm counts resident pages; with 4096-byte pages, 25600 of them give 100
// MiB. Returns 0 if the file cannot be opened or read.
double current_rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, so one division gives MiB.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// One signed, sealed result for a fixed session, with the verifier's inputs.
struct Fixture {
  // Two separate key pairs: pk and sk sign the proof (Ed25519), while secret and pub open and seal
  // the delivery box (X25519).
  std::array<std::uint8_t, 32> pk{}, secret{}, pub{};
  std::array<std::uint8_t, 64> sk{};
  std::shared_ptr<qv::core::NotaryKeySet> keys;
  qv::proto::HeaderList before{{"Accept", "*/*"}}, after{};
  std::string json;

  // `response` is the raw HTTP response to seal, `decoded_body` its body after content decoding,
  // and `pad_to` the wanted size of the JSON text, with 0 for no padding.
  Fixture(const std::string& response, std::string_view decoded_body, std::size_t pad_to) {
    crypto_sign_keypair(pk.data(), sk.data());
    keys = qv::core::NotaryKeySet::make_static({pk}, false);
    qv::random_fill(secret);
    crypto_scalarmult_curve25519_base(pub.data(), secret.data());

    qv::proto::Proof p;
    p.v = 1;
    p.task_id = "t";
    p.op = "op";
    p.provider = "p.near";
    p.host = "h.example";
    p.method = "GET";
    p.path = "/";
    p.headers_before = before;
    p.secret_len = 17;
    p.tls_version = "TLSv1_3";
    p.alpn = "http/1.1";
    p.time = kNow;
    p.status = 200;
    p.response_sha256 = sha256_hex(qv::as_bytes(response));
    p.body_sha256 = sha256_hex(qv::as_bytes(decoded_body));
    // Whole days since the Unix epoch: 1'700'000'000 / 86400 gives 19675.
    p.epoch = kNow / 86400;
    p.pubkey = qv::hex_encode(pk);
    // Every signed field must be set before this point, since a later change would no longer match
    // the signature. Only sig is filled in afterwards.
    std::string m = qv::proto::proof_signed_bytes(p);
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()),
                         m.size(), sk.data());
    p.sig = qv::hex_encode(sig);
    auto box = qv::notary::seal_delivery_box(pub, kSession, qv::as_bytes(response));

    qv::json::Writer w;
    w.begin_object().key("proof");
    qv::proto::write_proof(w, p);
    w.key("body_box").begin_object();
    w.key("epk").string(box.epk).key("nonce").string(box.nonce).key("ct").string(box.ct);
    w.end_object();
    std::string partial = w.text();
    // An ignored member brings the body up to the requested size.
    const std::size_t fixed = partial.size() + std::string(R"(,"note":""})").size();
    // The 11 characters of the empty member and closing brace are already in `fixed`, and 'n'
    // needs no escaping, so the text ends up exactly pad_to bytes long. If it is already that
    // long, no member is added.
    if (pad_to > fixed) w.key("note").string(std::string(pad_to - fixed, 'n'));
    w.end_object();
    json = w.take();
  }

  // The header lists are passed as pointers into this Fixture, so it must outlive the returned
  // value.
  qv::core::ResultExpectations expectations() const {
    qv::core::ResultExpectations e;
    e.session_id = kSession;
    e.delivery_secret = secret;
    e.task_id = "t";
    e.op = "op";
    e.provider = "p.near";
    e.host = "h.example";
    e.path = "/";
    e.created_unix = kNow;
    e.headers_before = &before;
    e.headers_after = &after;
    e.secret_len = 17;
    return e;
  }
};

// 16 MiB - 16 bytes: a 4 MiB identity body followed by bytes the framing ignores.
std::string large_response(std::string& body_out) {
  body_out.assign(4 * 1024 * 1024, '\0');
  qv::random_fill({reinterpret_cast<std::uint8_t*>(body_out.data()), body_out.size()});
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_out.size()) + "\r\n\r\n";
  std::string response = head + body_out;
  // The head takes 44 bytes and the body 4194304, so 12582852 bytes of 'z' fill the response up to
  // 16777200. They lie beyond Content-Length and are therefore sealed and hashed with the response
  // but are not part of the body.
  response.resize(kPlaintext, 'z');
  return response;
}

void BM_VerifyLargestResult(benchmark::State& state) {
  std::string body;
  const std::string response = large_response(body);
  const Fixture f(response, body, kResultReq);
  for (auto _ : state) {
    auto req = qv::proto::read_result_req(f.json);
    if (!req) state.SkipWithError(req.error().c_str());
    auto v = qv::core::verify_result(std::move(*req), f.expectations(), *f.keys, kNow);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  // Throughput counts JSON text here but plaintext in BM_BareCryptoSameSize, so compare the two by
  // time, not by bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.json.size()));
  state.counters["request_MiB"] = static_cast<double>(f.json.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Memory that one verification of the largest result adds on top of the request text: resident
// size sampled every millisecond while it runs, minus the size just before.
void BM_MemoryOfLargestResult(benchmark::State& state) {
  std::string body;
  std::string response = large_response(body);
  const Fixture f(response, body, kResultReq);
  // Swapping with an empty string frees the buffer, which clear() need not do; f.json stays as the
  // large text in the baseline.
  std::string().swap(response);
  std::string().swap(body);
  for (auto _ : state) {
    // Hands free heap pages back to the system first. Otherwise the verification could reuse pages
    // already counted in `before`, and the added memory would read too low.
    malloc_trim(0);
    const double before = current_rss_mib();
    std::atomic<bool> done{false};
    std::atomic<double> peak{before};
    std::thread sampler([&] {
      while (!done.load()) {
        double now = current_rss_mib();
        if (now > peak.load()) peak.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    {
      auto req = qv::proto::read_result_req(f.json);
      auto v = qv::core::verify_result(std::move(*req), f.expectations(), *f.keys, kNow);
      if (!v) state.SkipWithError(v.error().c_str());
      // A reading taken here does not depend on the sampler waking up before the result is
      // destroyed at the end of this block.
      double now = current_rss_mib();  // with the result still held
      if (now > peak.load()) peak.store(now);
    }
    // The sampler uses these locals by reference, so it must be stopped and joined before they go
    // out of scope and before the final peak is read.
    done = true;
    sampler.join();
    state.counters["request_text_MiB"] = static_cast<double>(f.json.size()) / (1024.0 * 1024.0);
    // Each iteration overwrites the counters, so the report shows the last one.
    state.counters["added_peak_MiB"] = peak.load() - before;
  }
}

void BM_BareCryptoSameSize(benchmark::State& state) {
  std::vector<std::uint8_t> plain(kPlaintext), sealed(kPlaintext + 16), out(kPlaintext);
  qv::random_fill(plain);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), plain.size(),
                                            nullptr, 0, nullptr, nonce.data(), key.data());
  for (auto _ : state) {
    // The combined encrypt call put the 16-byte tag right after the ciphertext, hence the tag
    // pointer at sealed.data() + kPlaintext.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            out.data(), nullptr, sealed.data(), kPlaintext, sealed.data() + kPlaintext, nullptr, 0,
            nonce.data(), key.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(sha256_hex(out));
    benchmark::DoNotOptimize(sha256_hex(out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlaintext));
}

// Parsing alone, with the same text size as BM_VerifyLargestResult; the difference between the two
// times is roughly the verification itself.
void BM_ReadLargestResultReqOnly(benchmark::State& state) {
  std::string body;
  const Fixture f(large_response(body), body, kResultReq);
  for (auto _ : state) benchmark::DoNotOptimize(qv::proto::read_result_req(f.json));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.json.size()));
}

void BM_VerifyGzip4MiBBody(benchmark::State& state) {
  // Text-like content: 4 MiB decoded, a fraction of that on the wire.
  std::string body;
  body.reserve(4 * 1024 * 1024);
  for (std::uint32_t i = 0; body.size() < 4 * 1024 * 1024; ++i)
    body += "{\"id\":" + std::to_string(i * 7919u) + ",\"text\":\"lorem ipsum\"},";
  // The loop may overshoot by part of one item, so the text is cut to exactly 4 MiB.
  body.resize(4 * 1024 * 1024);
  std::string packed = gzip(body);
  std::string response = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(packed.size()) + "\r\n\r\n" + packed;
  // The proof needs the hash of the decoded text, so `body` is passed here and not `packed`.
  const Fixture f(response, body, 0);
  for (auto _ : state) {
    auto req = qv::proto::read_result_req(f.json);
    auto v = qv::core::verify_result(std::move(*req), f.expectations(), *f.keys, kNow);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.counters["wire_KiB"] = static_cast<double>(packed.size()) / 1024.0;
  // Counts decoded bytes, not the compressed ones on the wire.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

}  // namespace

// Registered first because peak_rss_MiB never falls within a process: a benchmark run earlier
// could raise the figure reported here.
BENCHMARK(BM_VerifyLargestResult)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The time of this one includes heap trimming and starting and joining the sampler, so its memory
// counters are the result to read.
BENCHMARK(BM_MemoryOfLargestResult)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareCryptoSameSize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadLargestResultReqOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_VerifyGzip4MiBBody)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
