// The JSON records exchanged with notaries and the local handler: what they hold, how they are
// read (strictly, through the record reader) and, where the program sends them, how they are
// written (compact, members in declaration order).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/fetch_record.hpp"
#include "proto/record_reader.hpp"
#include "util/json_text.hpp"

namespace qv::proto {

// One op with its parameters, addressed to one provider.
struct Task {
  std::string task_id;
  std::string op;
  RawJson params;  // any JSON value, compact
  std::string provider;
  bool operator==(const Task&) const = default;
};

// Body of the open-session request.
struct OpenSessionReq {
  Task task;
};

// Body of the tag1 request.
struct Tag1Req {
  std::uint64_t seq = 0;
  std::string keystream;  // hex
  std::string ot_a;       // hex
  std::string proto = "h1";
};

// Body of the handler's fetch request. The secret list's values are wiped when it is destroyed.
struct LocalFetchReq {
  std::string session_id;
  HeaderList headers_before;
  HeaderList secret;
  HeaderList headers_after;

  LocalFetchReq() = default;
  LocalFetchReq(LocalFetchReq&&) = default;
  LocalFetchReq& operator=(LocalFetchReq&&) = default;
  ~LocalFetchReq();
};

// The local handler's reply to /handle.
struct HandleResp {
  std::optional<RawJson> json;       // absent or null: no output
  std::optional<std::string> error;  // absent or null: no failure
};

// The notary's signed statement about the exchange it carried out.
struct Proof {
  std::uint32_t v = 0;
  std::string task_id;
  std::string op;
  std::string provider;
  std::string host;
  std::string method;
  std::string path;
  HeaderList headers_before;
  std::uint32_t secret_len = 0;
  HeaderList headers_after;
  std::string tls_version;
  std::string cipher;
  std::string tls_profile;
  std::string alpn;
  std::string cert_sha256;
  std::uint64_t time = 0;
  std::uint16_t status = 0;
  std::string response_sha256;
  std::string body_sha256;
  std::uint64_t epoch = 0;
  std::string pubkey;
  std::string sig;
  bool operator==(const Proof&) const = default;
};

// The upstream response sealed for one session.
struct BodyBox {
  std::string epk;    // hex, 32 bytes
  std::string nonce;  // hex, 12 bytes
  std::string ct;     // standard Base64 of ciphertext || tag
};

// The notary's result post.
struct ResultReq {
  Proof proof;
  BodyBox body_box;
};

template <>
struct RecordLayout<Task> {
  static constexpr std::string_view name = "Task";
  static constexpr std::array fields = {field<&Task::task_id>("task_id"), field<&Task::op>("op"),
                                        field<&Task::params>("params"),
                                        field<&Task::provider>("provider")};
};

template <>
struct RecordLayout<OpenSessionReq> {
  static constexpr std::string_view name = "OpenSessionReq";
  static constexpr std::array fields = {field<&OpenSessionReq::task>("task")};
};

template <>
struct RecordLayout<Tag1Req> {
  static constexpr std::string_view name = "Tag1Req";
  static constexpr std::array fields = {
      field<&Tag1Req::seq>("seq"), field<&Tag1Req::keystream>("keystream"),
      field<&Tag1Req::ot_a>("ot_a"), field<&Tag1Req::proto>("proto", Presence::Optional)};
};

template <>
struct RecordLayout<LocalFetchReq> {
  static constexpr std::string_view name = "LocalFetchReq";
  static constexpr std::array fields = {
      field<&LocalFetchReq::session_id>("session_id"),
      field<&LocalFetchReq::headers_before>("headers_before", Presence::Optional),
      field<&LocalFetchReq::secret>("secret", Presence::Optional),
      field<&LocalFetchReq::headers_after>("headers_after", Presence::Optional)};
};

template <>
struct RecordLayout<HandleResp> {
  static constexpr std::string_view name = "HandleResp";
  static constexpr std::array fields = {field<&HandleResp::json>("json", Presence::Optional),
                                        field<&HandleResp::error>("error", Presence::Optional)};
};

template <>
struct RecordLayout<Proof> {
  static constexpr std::string_view name = "Proof";
  static constexpr std::array fields = {field<&Proof::v>("v"),
                                        field<&Proof::task_id>("task_id"),
                                        field<&Proof::op>("op"),
                                        field<&Proof::provider>("provider"),
                                        field<&Proof::host>("host"),
                                        field<&Proof::method>("method"),
                                        field<&Proof::path>("path"),
                                        field<&Proof::headers_before>("headers_before"),
                                        field<&Proof::secret_len>("secret_len"),
                                        field<&Proof::headers_after>("headers_after"),
                                        field<&Proof::tls_version>("tls_version"),
                                        field<&Proof::cipher>("cipher"),
                                        field<&Proof::tls_profile>("tls_profile"),
                                        field<&Proof::alpn>("alpn"),
                                        field<&Proof::cert_sha256>("cert_sha256"),
                                        field<&Proof::time>("time"),
                                        field<&Proof::status>("status"),
                                        field<&Proof::response_sha256>("response_sha256"),
                                        field<&Proof::body_sha256>("body_sha256"),
                                        field<&Proof::epoch>("epoch"),
                                        field<&Proof::pubkey>("pubkey"),
                                        field<&Proof::sig>("sig")};
};

template <>
struct RecordLayout<BodyBox> {
  static constexpr std::string_view name = "BodyBox";
  static constexpr std::array fields = {field<&BodyBox::epk>("epk"),
                                        field<&BodyBox::nonce>("nonce"), field<&BodyBox::ct>("ct")};
};

template <>
struct RecordLayout<ResultReq> {
  static constexpr std::string_view name = "ResultReq";
  static constexpr std::array fields = {field<&ResultReq::proof>("proof"),
                                        field<&ResultReq::body_box>("body_box")};
};

// Readers: the record or the reader's message (see record_reader.hpp for the wording).
std::expected<Task, std::string> read_task(std::string_view json);
std::expected<OpenSessionReq, std::string> read_open_session_req(std::string_view json);
std::expected<Tag1Req, std::string> read_tag1_req(std::string_view json);
// The reader's private copy of the text is wiped (the body carries secret header values).
std::expected<LocalFetchReq, std::string> read_local_fetch_req(std::string_view json);
std::expected<HandleResp, std::string> read_handle_resp(std::string_view json);
std::expected<Proof, std::string> read_proof(std::string_view json);
std::expected<BodyBox, std::string> read_body_box(std::string_view json);
std::expected<ResultReq, std::string> read_result_req(std::string_view json);

// Writers (compact JSON, members in declaration order).
std::string write_task(const Task& task);
void write_header_list(json::Writer& w, const HeaderList& headers);
// The 22-member proof object as carried in the fetch reply.
void write_proof(json::Writer& w, const Proof& proof);
std::string write_proof(const Proof& proof);

}  // namespace qv::proto
