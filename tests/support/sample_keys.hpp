// Ed25519 public keys the option and start-up tests pass as trusted notary keys: the public keys
// of RFC 8032's first two test vectors, valid points that no test signs with.
#pragma once

#include <string>

namespace qv::test {

inline const std::string kSampleTrustedKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline const std::string kSecondSampleTrustedKey =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

}  // namespace qv::test
