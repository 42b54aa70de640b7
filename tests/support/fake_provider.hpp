// Test support: a stand-in for a provider's public API, built from the provider-side pieces
// (signature check, fetch preparation, OT receiver, tag combination, delivery box, response
// parser) on a plain socket loop, with the handler's fetch fixed in the options. It lets the
// notary's session driver run end to end against a real upstream before the sidecar exists.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/fetch_record.hpp"
#include "util/error.hpp"

namespace qv::test {

struct FakeProviderOptions {
  std::string account_id = "provider.test";
  std::string op = "x.post.api.v1";
  std::string host;                 // the op's upstream host
  std::uint16_t upstream_port = 0;  // dialled on 127.0.0.1
  proto::HeaderList headers_before;
  proto::HeaderList secret;
  proto::HeaderList headers_after;
  std::array<std::uint8_t, 32> trusted_key{};
};

// What the provider saw and judged.
struct FakeProviderRecord {
  std::vector<std::string> requests;  // "METHOD target" in order
  bool result_accepted = false;
  std::string result_error;
  std::uint16_t parsed_status = 0;
  std::string parsed_body;
  bool parsed_http2 = false;
};

class FakeProvider {
 public:
  static Result<std::unique_ptr<FakeProvider>> start(FakeProviderOptions options);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::string url() const;
  FakeProviderRecord record() const;

 private:
  struct State;
  FakeProvider() = default;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace qv::test
