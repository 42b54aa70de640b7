// The strict record reader on every record read from a peer: the first input byte picks the
// record, the rest is the JSON text. Records the program also writes must read back to the same
// value from what the writer makes of them.
#include "fuzz_support.hpp"
#include "proto/records.hpp"

namespace {

using namespace qv::proto;

template <class T>
void check_message(const std::expected<T, std::string>& r) {
  if (!r) QV_FUZZ_CHECK(!r.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return qv::fuzz::quiet_start();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = qv::fuzz::pick_case(data, size, 8);
  if (!input) return 0;
  const auto json = input->text();
  switch (input->choice) {
    case 0: {
      auto task = read_task(json);
      check_message(task);
      if (task) {
        auto again = read_task(write_task(*task));
        QV_FUZZ_CHECK(again && *again == *task);
      }
      break;
    }
    case 1: {
      auto open = read_open_session_req(json);
      check_message(open);
      if (open) {
        auto again = read_task(write_task(open->task));
        QV_FUZZ_CHECK(again && *again == open->task);
      }
      break;
    }
    case 2: {
      auto tag1 = read_tag1_req(json);
      check_message(tag1);
      break;
    }
    case 3: {
      auto fetch = read_local_fetch_req(json);
      check_message(fetch);
      if (fetch) {
        // The writer's header list form reads back as the same list.
        qv::json::Writer w;
        w.begin_object().key("session_id").string(fetch->session_id).key("secret");
        write_header_list(w, fetch->secret);
        w.end_object();
        auto again = read_local_fetch_req(w.take());
        QV_FUZZ_CHECK(again && again->secret == fetch->secret &&
                      again->session_id == fetch->session_id);
      }
      break;
    }
    case 4: {
      auto handle = read_handle_resp(json);
      check_message(handle);
      if (handle && handle->json) QV_FUZZ_CHECK(!handle->json->text.empty());
      break;
    }
    case 5: {
      auto proof = read_proof(json);
      check_message(proof);
      if (proof) {
        auto again = read_proof(write_proof(*proof));
        QV_FUZZ_CHECK(again && *again == *proof);
      }
      break;
    }
    case 6: {
      auto box = read_body_box(json);
      check_message(box);
      break;
    }
    default: {
      auto result = read_result_req(json);
      check_message(result);
      if (result) {
        auto again = read_proof(write_proof(result->proof));
        QV_FUZZ_CHECK(again && *again == result->proof);
      }
      break;
    }
  }
  return 0;
}
