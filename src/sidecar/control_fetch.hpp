// The handler's fetch for one session: check and encode the header lists, connect to the op's
// host, hand the request layout to the session (waking the waiting open request), start the
// reader, and wait for the notary's judged result. One fetch per session.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "proto/records.hpp"
#include "provider_core/result/verified_result.hpp"
#include "provider_core/session/session.hpp"

namespace qv::sidecar {

struct FetchError {
  enum class Kind { InvalidHeaders, AlreadyCalled, Connect, Closed, ResultTimeout, InvalidResult };
  Kind kind = Kind::Closed;
  std::string text;  // header refusal, close reason, connect error or rejection text
  std::string host;  // for Connect

  std::string message() const;
  std::uint16_t status() const;
  std::string_view code() const;  // the reply's "kind"
};

using FetchResult = std::expected<std::shared_ptr<const core::VerifiedResult>, FetchError>;

FetchResult fetch(const core::SessionPtr& session, const proto::LocalFetchReq& request);

}  // namespace qv::sidecar
