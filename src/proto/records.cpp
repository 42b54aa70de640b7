// Reading and writing the records of records.hpp.
#include "proto/records.hpp"

#include "util/bytes.hpp"

namespace qv::proto {

// Names are wiped along with values, and the loop binds by reference so that the stored strings
// are cleared rather than copies; headers_before and headers_after are left alone.
LocalFetchReq::~LocalFetchReq() {
  for (auto& [name, value] : secret) {
    wipe(name);
    wipe(value);
  }
}

// The JSON names and the Optional marks come from RecordLayout<Task>, so a new member needs an
// entry there as well as in write_task.
std::expected<Task, std::string> read_task(std::string_view json) {
  return read_record<Task>(json);
}
std::expected<OpenSessionReq, std::string> read_open_session_req(std::string_view json) {
  return read_record<OpenSessionReq>(json);
}
std::expected<Tag1Req, std::string> read_tag1_req(std::string_view json) {
  return read_record<Tag1Req>(json);
}
std::expected<LocalFetchReq, std::string> read_local_fetch_req(std::string_view json) {
  return read_record<LocalFetchReq>(json, /*wipe_input=*/true);
}
std::expected<HandleResp, std::string> read_handle_resp(std::string_view json) {
  return read_record<HandleResp>(json);
}
std::expected<Proof, std::string> read_proof(std::string_view json) {
  return read_record<Proof>(json);
}
std::expected<BodyBox, std::string> read_body_box(std::string_view json) {
  return read_record<BodyBox>(json);
}
std::expected<ResultReq, std::string> read_result_req(std::string_view json) {
  return read_record<ResultReq>(json);
}

std::string write_task(const Task& task) {
  json::Writer w;
  // params goes in through raw(), unescaped, so its text must already be valid JSON. Empty text
  // becomes null to keep the object well formed: id "t1", op "get" and provider "p" give
  // {"task_id":"t1","op":"get","params":null,"provider":"p"}.
  w.begin_object()
      .key("task_id")
      .string(task.task_id)
      .key("op")
      .string(task.op)
      .key("params")
      .raw(task.params.text.empty() ? std::string_view("null") : task.params.text)
      .key("provider")
      .string(task.provider)
      .end_object();
  return w.take();
}

// Each header becomes a two-element array, so repeated names survive, as in [["a","1"],["a","2"]];
// an empty list gives [].
void write_header_list(json::Writer& w, const HeaderList& headers) {
  w.begin_array();
  for (const auto& [name, value] : headers) w.begin_array().string(name).string(value).end_array();
  w.end_array();
}

// Appends to the caller's writer, so the object can be nested in a larger reply. The order is kept
// by hand and must follow the struct.
void write_proof(json::Writer& w, const Proof& p) {
  w.begin_object();
  w.key("v").number(p.v);
  w.key("task_id").string(p.task_id);
  w.key("op").string(p.op);
  w.key("provider").string(p.provider);
  w.key("host").string(p.host);
  w.key("method").string(p.method);
  w.key("path").string(p.path);
  w.key("headers_before");
  write_header_list(w, p.headers_before);
  // Only the length of the secret is written, between the two header lists.
  w.key("secret_len").number(p.secret_len);
  w.key("headers_after");
  write_header_list(w, p.headers_after);
  w.key("tls_version").string(p.tls_version);
  w.key("cipher").string(p.cipher);
  w.key("tls_profile").string(p.tls_profile);
  w.key("alpn").string(p.alpn);
  w.key("cert_sha256").string(p.cert_sha256);
  w.key("time").number(p.time);
  w.key("status").number(p.status);
  w.key("response_sha256").string(p.response_sha256);
  w.key("body_sha256").string(p.body_sha256);
  w.key("epoch").number(p.epoch);
  w.key("pubkey").string(p.pubkey);
  w.key("sig").string(p.sig);
  w.end_object();
}

std::string write_proof(const Proof& proof) {
  json::Writer w;
  write_proof(w, proof);
  return w.take();
}

}  // namespace qv::proto
