// One blocking HTTP POST to the local handler over libcurl: an overall time limit, a reply body
// limit, replies of any status returned as replies. Failures say whether a reply head arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qv::sidecar {

struct PostReply {
  long status = 0;
  std::string body;  // checked to be UTF-8
};

struct PostFailure {
  enum class Stage {
    NoReply,        // the request could not be made or no reply head arrived
    UnreadableBody  // the head arrived but the body could not be read as allowed UTF-8 text
  };
  Stage stage = Stage::NoReply;
  std::string text;  // the client's error text
};

struct PostRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{60'000};
  std::size_t body_limit = 1 << 20;
};

std::expected<PostReply, PostFailure> http_post(const PostRequest& request);

}  // namespace qv::sidecar
