// A public route's body is read within its limit without reserving the length it declares: a
// result call that declares 24 MiB and sends 16 bytes allocates nothing near that size while its
// signature is still unchecked.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "alloc_fault.hpp"
#include "http_server/request_core.hpp"
#include "provider_core/auth/read_body.hpp"
#include "provider_core/routes/router.hpp"

namespace {

TEST(BodyReserveFault, DeclaredLengthIsNotReservedBeforeTheBytesArrive) {
  auto core = std::make_unique<qv::http::RequestCore>();
  core->head.method = "POST";
  core->head.target = "/v2/sessions/00000000000000000000000000000000/result";
  core->content_length = qv::core::kResultBodyLimit;
  core->body = qv::http::memory_body(std::string(16, 'x'));
  qv::http::Request request(std::move(core));

  // Any allocation of a megabyte or more on this thread fails.
  qv::test::arm_allocation_fault("", std::size_t{1} << 20);
  auto body = qv::core::read_body(request, qv::core::kResultBodyLimit);
  const bool fired = qv::test::allocation_fault_fired();
  qv::test::disarm_allocation_fault();
  EXPECT_FALSE(fired) << "memory was taken for bytes that never came";
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string(16, 'x'));
}

}  // namespace
