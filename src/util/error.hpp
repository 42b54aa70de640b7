// The error value used across the program: a message and an ordered chain of causes.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // A new error whose message is `context` and whose first cause is this error's message,
  // followed by this error's causes.
  Error context(std::string context) const {
    std::vector<std::string> chain;
    chain.reserve(causes_.size() + 1);
    chain.push_back(message_);
    chain.insert(chain.end(), causes_.begin(), causes_.end());
    return Error(std::move(context), std::move(chain));
  }

  // "message: cause: cause" on one line, for log lines and nested replies.
  std::string chain_text() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace qv
