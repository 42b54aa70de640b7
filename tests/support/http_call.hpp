// Test support: blocking HTTP calls with libcurl (replies of any status are returned), and a
// POST signed by a notary the way the public API expects.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::notary {
class NotaryIdentity;
}

namespace qv::test {

class NotarySigner;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  long status = 0;  // 0: no reply (connection closed or failed)
  std::string body;
  Headers headers;
  std::string error;  // the client's text when status is 0
  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

// One call; a "POST" sends `body`, any other method sends none.
HttpReply http_call(const std::string& url, const std::string& body, const Headers& headers,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15),
                    const std::string& method = "POST");

// A JSON POST of `body` to `base_url` ("http://HOST:PORT") + `target`, signed now by the notary.
HttpReply signed_post(const notary::NotaryIdentity& notary, const std::string& base_url,
                      const std::string& target, const std::string& body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
HttpReply signed_post(const NotarySigner& notary, const std::string& base_url,
                      const std::string& target, const std::string& body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace qv::test
