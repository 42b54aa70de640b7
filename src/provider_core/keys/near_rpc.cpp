// get_notary_keys over NEAR JSON-RPC: a blocking libcurl POST with an overall time limit and
// a body limit, the reply read with simdjson, the entries checked one by one.
#include "provider_core/keys/near_rpc.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <simdjson.h>

#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "util/bytes.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"

namespace qv::core {
namespace {

// Asks one or more NEAR RPC endpoints for a contract's notary keys and returns a list only when
// the endpoints that answered agree. For each URL a request body is built and posted with libcurl,
// then the reply is parsed twice: the outer JSON-RPC envelope carries the contract's return value
// as an array of byte numbers, and those bytes are JSON text again. Failures travel upward as
// result values, while a single bad key entry is only logged and skipped. Nothing is kept between
// calls except libcurl's one-time global set-up.
constexpr std::size_t kMaxJsonDepth = 128;

// libcurl's global set-up has to come before the first easy handle; call_once makes threads that
// arrive together wait until it has finished.
void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Shared between post_json and its write callback. The flags keep the reason for an abort, because
// libcurl reports both cases as the same write error.
struct BodySink {
  std::string data;
  std::size_t limit = 0;
  bool too_large = false;
  bool out_of_memory = false;
};

// Runs once per received piece. Returning anything but n makes libcurl stop the transfer. With a
// limit of 100 and 60 bytes held, a piece of 40 is taken and one of 41 is refused before any of it
// is stored.
std::size_t on_body(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * nmemb;
  if (sink->data.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  if (!append_or_fail(sink->data, std::string_view(ptr, n))) {
    sink->out_of_memory = true;
    return 0;  // aborts the transfer
  }
  return n;
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// POSTs `body` as JSON. Errors are already worded as "rpc request failed: ..." or
// "rpc read failed: ...".
Result<HttpReply> post_json(const std::string& url, const std::string& body,
                            const RpcClientOptions& options) {
  global_curl_init();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return fail("rpc request failed: cannot create an HTTP client");
  // libcurl keeps only the pointer to this list, so it must live until the transfer has ended.
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  char error_text[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  sink.limit = options.max_body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps a configured URL from selecting another libcurl protocol, such as file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Timeouts must not rely on signals, since this also runs on the poller thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The body is not copied by libcurl; the caller's string has to stay unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The sink's flags are tested before rc, which would only give a generic write error for these
  // two cases.
  if (sink.too_large)
    return fail(fmt::format("rpc read failed: response body exceeds {} bytes", options.max_body));
  if (sink.out_of_memory) return fail("rpc read failed: out of memory");
  if (rc != CURLE_OK) {
    // error_text was zeroed beforehand, so an empty one means libcurl gave no detail and the
    // generic text for the code is used.
    std::string detail = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
    // Once a status line arrived the failure happened while reading the body.
    const char* stage = status != 0 ? "rpc read failed" : "rpc request failed";
    return fail(fmt::format("{}: {}", stage, detail));
  }
  return HttpReply{status, std::move(sink.data)};
}

// The returned element points into the parser, which must outlive it and must not parse again
// while it is in use.
Result<simdjson::dom::element> parse_json(simdjson::dom::parser& parser, std::string_view text,
                                          std::string_view what) {
  simdjson::dom::element root;
  auto err = parser.parse(text.data(), text.size()).get(root);
  if (err) return fail(fmt::format("{}: {}", what, simdjson::error_message(err)));
  return root;
}

// Step 10: the entries of the contract's answer; bad entries are skipped with a warning.
std::vector<NotaryKey> entries_from(simdjson::dom::array list) {
  std::vector<NotaryKey> keys;
  for (simdjson::dom::element item : list) {
    simdjson::dom::object obj;
    std::uint64_t epoch = 0;
    // The get calls yield an error code, so true means failure. The order matters: obj is only
    // read once the item proved to be an object. An epoch of "7" or -1 is refused here.
    if (item.get_object().get(obj) || obj["epoch"].get_uint64().get(epoch)) {
      log::keys().warn("get_notary_keys: skipping entry without a numeric epoch");
      continue;
    }
    std::string_view status_text;
    // A missing or non-text status does not drop the entry; it stays Other.
    BuildStatus status = BuildStatus::Other;
    if (!obj["status"].get_string().get(status_text)) status = build_status_from_text(status_text);
    std::string_view pubkey_text;
    if (obj["pubkey"].get_string().get(pubkey_text)) {
      log::keys().warn("get_notary_keys: entry without pubkey");
      continue;
    }
    auto pubkey = parse_notary_pubkey(pubkey_text);
    if (!pubkey) {
      log::keys().warn("get_notary_keys: skipping unparsable pubkey: {}",
                       log::outside(pubkey.error()));
      continue;
    }
    keys.push_back(NotaryKey{static_cast<std::uint8_t>(status), epoch, *pubkey});
  }
  return keys;
}

using KeyTriple = std::tuple<std::array<std::uint8_t, 32>, std::uint64_t, std::string_view>;

// Gives a form for comparing answers that ignores order and repeats: lists A, B, B and B, A come
// out equal. A difference in key, epoch or status name makes them differ.
std::set<KeyTriple> distinct_triples(const std::vector<NotaryKey>& keys) {
  std::set<KeyTriple> out;
  for (const auto& k : keys) out.emplace(k.pubkey, k.epoch, build_status_name(k.status));
  return out;
}

}  // namespace

std::string get_notary_keys_request_body(const std::string& contract) {
  json::Writer w;
  w.begin_object()
      .key("id")
      .string("qv-sidecar")
      .key("jsonrpc")
      .string("2.0")
      .key("method")
      .string("query")
      .key("params")
      .begin_object()
      .key("account_id")
      .string(contract)
      .key("args_base64")
      .string("e30=")
      .key("finality")
      .string("final")
      .key("method_name")
      .string("get_notary_keys")
      .key("request_type")
      .string("call_function")
      .end_object()
      .end_object();
  return w.take();
}

Result<std::vector<NotaryKey>> call_get_notary_keys(const std::string& url,
                                                    const std::string& contract,
                                                    const RpcClientOptions& options) {
  auto reply = post_json(url, get_notary_keys_request_body(contract), options);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail(fmt::format("rpc returned HTTP {}", reply->status));
  return read_get_notary_keys_reply(reply->body);
}

Result<std::vector<NotaryKey>> read_get_notary_keys_reply(std::string_view body) {
  simdjson::dom::parser parser;
  // Sets the nesting limit before parsing; a reply nested deeper fails as a parse error.
  if (parser.allocate(std::max<std::size_t>(body.size(), 64), kMaxJsonDepth))
    return fail("rpc response is not JSON: cannot allocate the reader");
  auto root = parse_json(parser, body, "rpc response is not JSON");
  if (!root) return std::unexpected(root.error());

  simdjson::dom::object top;
  simdjson::dom::element error_value;
  // Checked before the result lookup so that the endpoint's own error text reaches the log. A root
  // that is not an object falls through and fails at that lookup.
  if (!root->get_object().get(top) && !top["error"].get(error_value))
    return fail(fmt::format("rpc error: {}", simdjson::minify(error_value)));

  simdjson::dom::array raw;
  if (root->at_pointer("/result/result").get_array().get(raw))
    return fail("rpc result has no result.result array (contract error?)");
  std::string bytes;
  bytes.reserve(raw.size());
  for (simdjson::dom::element b : raw) {
    std::int64_t v = -1;
    // One bad element refuses the whole reply, as a gap would corrupt the text. The numbers 91, 93
    // become "[]", which is a successful answer with no keys; 256 or a quoted "91" fails.
    if (b.get_int64().get(v) || v < 0 || v > 255) return fail("result byte out of range");
    bytes.push_back(static_cast<char>(v));
  }

  simdjson::dom::parser inner;
  if (inner.allocate(std::max<std::size_t>(bytes.size(), 64), kMaxJsonDepth))
    return fail("get_notary_keys result is not JSON: cannot allocate the reader");
  auto value = parse_json(inner, bytes, "get_notary_keys result is not JSON");
  if (!value) return std::unexpected(value.error());
  simdjson::dom::array list;
  if (value->get_array().get(list)) return fail("get_notary_keys did not return an array");
  // The list points into inner, which ends with this call; the keys built from it hold their own
  // values.
  return entries_from(list);
}

// Asks the URLs one after another, so the worst case takes about the timeout times their number.
// Endpoints that fail have no vote: with three URLs, one answer is enough, but two differing
// answers fail the call.
Result<std::vector<NotaryKey>> fetch_notary_keys(const std::vector<std::string>& urls,
                                                 const std::string& contract,
                                                 const RpcClientOptions& options) {
  struct Answer {
    const std::string* url;
    std::vector<NotaryKey> keys;
  };
  std::vector<Answer> answers;
  std::vector<std::string> failures;
  for (const auto& url : urls) {
    auto keys = call_get_notary_keys(url, contract, options);
    if (keys) {
      answers.push_back({&url, std::move(*keys)});
      continue;
    }
    std::string why = keys.error().chain_text();
    log::keys().warn("get_notary_keys via {} failed: {}", log::outside(url), log::outside(why));
    failures.push_back(fmt::format("{}: {}", url, why));
  }
  // An empty URL list also ends here, with nothing between the brackets.
  if (answers.empty())
    return fail(fmt::format("no NEAR RPC answered ({})", fmt::join(failures, "; ")));

  const auto first = distinct_triples(answers.front().keys);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    if (distinct_triples(answers[i].keys) != first)
      return fail(fmt::format(
          "NEAR RPC endpoints disagree on get_notary_keys ({} vs {}); keeping the previous keys",
          *answers.front().url, *answers[i].url));
  }
  // The first answer is returned with its own order and repeats. The explicit move avoids a copy,
  // since a vector's element is not moved from automatically on return.
  return std::move(answers.front().keys);
}

}  // namespace qv::core
