// Notary key set: trust and proof-epoch rules around day boundaries, Pending and the flag,
// list replacement and dropping, and the key text parser's messages.
#include <gtest/gtest.h>
#include <sodium.h>

#include "keys/fresh_key.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "util/base58.hpp"
#include "util/bytes.hpp"

namespace {

using qv::core::BuildStatus;
using qv::core::NotaryKey;
using qv::core::NotaryKeySet;
using qv::test::fresh_key;
using Key = std::array<std::uint8_t, 32>;

// Epochs in these tests are day numbers, Unix seconds divided by 86400.
constexpr std::uint64_t kDay = 86400;
constexpr std::uint64_t kToday = 20000;  // an epoch day well after 1970
// 20000 * 86400 + 43200 = 1728043200, half a day from either boundary, so a test at this time sees
// day 20000 and nothing of its neighbours.
constexpr std::uint64_t kNoon = kToday * kDay + kDay / 2;

// The status is stored as a raw byte, not as the enum, so the cast is needed here; codes without
// an enumerator are built directly as NotaryKey further down.
NotaryKey entry(BuildStatus status, std::uint64_t epoch, const Key& k) {
  return NotaryKey{static_cast<std::uint8_t>(status), epoch, k};
}

TEST(NotaryKeyTrust, StaticKeyIsTrustedAtAnyTimeAndOnlyForItsBytes) {
  Key k = fresh_key();
  auto set = NotaryKeySet::make_static({k}, false);
  Key other = k;
  // One flipped bit in the middle of the key must be enough to lose trust.
  other[17] ^= 1;
  // The two extremes of the clock show that a static key has no day window at all.
  for (std::uint64_t now : {std::uint64_t{0}, kNoon, ~std::uint64_t{0}}) {
    EXPECT_TRUE(set->is_trusted_at(k, now));
    EXPECT_FALSE(set->is_trusted_at(other, now));
  }
  EXPECT_TRUE(set->is_trusted(k));
  EXPECT_EQ(set->count_trusted(kNoon), 1u);
  auto entries = set->entries();
  ASSERT_EQ(entries.size(), 1u);
  // The status 255 marks a static entry. Its epoch 0 is far outside the window at kNoon, yet the
  // key was trusted there, so trust follows from the status and not from the epoch.
  EXPECT_EQ(entries[0].status, 255);
  EXPECT_EQ(entries[0].epoch, 0u);
}

TEST(NotaryKeyTrust, ContractKeyEpochWindowIsOneDayEitherSide) {
  struct Case {
    std::uint64_t epoch;
    bool trusted;
  } cases[] = {{kToday - 2, false},
               {kToday - 1, true},
               {kToday, true},
               {kToday + 1, true},
               {kToday + 2, false}};
  // Retiring keys keep the same window as Active ones; a difference between the two would show
  // here.
  for (auto status : {BuildStatus::Active, BuildStatus::Retiring}) {
    for (const auto& c : cases) {
      NotaryKey e = entry(status, c.epoch, fresh_key());
      // First and last second of today behave alike.
      for (std::uint64_t now : {kToday * kDay, kNoon, kToday * kDay + kDay - 1}) {
        EXPECT_EQ(NotaryKeySet::entry_trusted_at(e, now, false), c.trusted)
            << int(e.status) << " epoch " << c.epoch << " now " << now;
      }
    }
  }
  // One second into tomorrow, yesterday's key falls out.
  NotaryKey y = entry(BuildStatus::Active, kToday - 1, fresh_key());
  // The day is now 20001 and the key's epoch 19999, two days back, although only one second has
  // passed since the last accepted time.
  EXPECT_FALSE(NotaryKeySet::entry_trusted_at(y, (kToday + 1) * kDay, false));
}

TEST(NotaryKeyTrust, DayZeroWindowStartsAtZero) {
  // On day 0 the lower edge "today - 1" has no unsigned value: a plain subtraction would wrap to
  // the largest number and refuse epoch 0. Epochs 0 and 1 must pass and 2 must fail, in the first
  // and in the last second of the day.
  for (std::uint64_t now : {std::uint64_t{0}, kDay - 1}) {
    EXPECT_TRUE(NotaryKeySet::entry_trusted_at(entry(BuildStatus::Active, 0, {}), now, false));
    EXPECT_TRUE(NotaryKeySet::entry_trusted_at(entry(BuildStatus::Active, 1, {}), now, false));
    EXPECT_FALSE(NotaryKeySet::entry_trusted_at(entry(BuildStatus::Active, 2, {}), now, false));
  }
}

TEST(NotaryKeyTrust, PendingNeedsTheFlagAndOtherCodesNeverTrust) {
  NotaryKey pending = entry(BuildStatus::Pending, kToday, {});
  EXPECT_FALSE(NotaryKeySet::entry_trusted_at(pending, kNoon, false));
  EXPECT_TRUE(NotaryKeySet::entry_trusted_at(pending, kNoon, true));
  // The flag admits the Pending status only; it does not widen the day window, so an epoch two
  // days old is still refused.
  NotaryKey old_pending = entry(BuildStatus::Pending, kToday - 2, {});
  EXPECT_FALSE(NotaryKeySet::entry_trusted_at(old_pending, kNoon, true));
  // The epoch is today's and the flag is on, so the code alone can cause the refusal. 255 is left
  // out because it is the static mark.
  for (std::uint8_t code : {3, 4, 100, 254}) {
    NotaryKey e{code, kToday, {}};
    EXPECT_FALSE(NotaryKeySet::entry_trusted_at(e, kNoon, true)) << int(code);
  }
  // The same rule seen through whole sets: both get an identical list and differ only in the flag
  // given at construction.
  NotaryKeySet with_flag(true), without_flag(false);
  Key k = fresh_key();
  with_flag.replace_contract_keys({entry(BuildStatus::Pending, kToday, k)});
  without_flag.replace_contract_keys({entry(BuildStatus::Pending, kToday, k)});
  EXPECT_TRUE(with_flag.is_trusted_at(k, kNoon));
  EXPECT_FALSE(without_flag.is_trusted_at(k, kNoon));
  EXPECT_TRUE(with_flag.trust_pending());
}

TEST(NotaryKeyTrust, StatusTextsMapExactly) {
  EXPECT_EQ(qv::core::build_status_from_text("Pending"), BuildStatus::Pending);
  EXPECT_EQ(qv::core::build_status_from_text("Active"), BuildStatus::Active);
  EXPECT_EQ(qv::core::build_status_from_text("Retiring"), BuildStatus::Retiring);
  // The match is on the whole word and its case. "Static" is no contract status either, so it ends
  // up as Other like an unknown word.
  for (const char* t : {"active", "Revoked", "", "Static", "ACTIVE"})
    EXPECT_EQ(qv::core::build_status_from_text(t), BuildStatus::Other) << t;
}

TEST(NotaryKeyProofEpoch, ContractKeyNeedsItsOwnEpochStaticKeyTheWindow) {
  Key k = fresh_key();
  NotaryKeySet set(false);
  // Same bytes twice: Retiring with a current epoch, Active with an old one.
  set.replace_contract_keys(
      {entry(BuildStatus::Retiring, kToday, k), entry(BuildStatus::Active, kToday - 5, k)});
  // One entry inside the window is enough for trust, even though another entry with the same bytes
  // is long out of date.
  EXPECT_TRUE(set.is_trusted_at(k, kNoon));
  EXPECT_TRUE(set.proof_epoch_matches(k, kToday, kNoon));
  // Epoch 19995 does equal the second entry's epoch, but that entry is outside the window at
  // kNoon. The epoch must come from an entry that is itself trusted at that time.
  EXPECT_FALSE(set.proof_epoch_matches(k, kToday - 5, kNoon));
  // Tomorrow's epoch lies within the day window, but no entry carries it; for a contract key being
  // close is not enough.
  EXPECT_FALSE(set.proof_epoch_matches(k, kToday + 1, kNoon));
  // The list holds two entries for this key and only the Retiring one is current, so the count is
  // 1.
  EXPECT_EQ(set.count_trusted(kNoon), 1u);

  auto st = NotaryKeySet::make_static({k}, false);
  struct Case {
    std::uint64_t epoch;
    bool ok;
  } cases[] = {{kToday - 2, false},
               {kToday - 1, true},
               {kToday, true},
               {kToday + 1, true},
               {kToday + 2, false}};
  // A static key has no epoch of its own to compare with, so the proof's epoch is held against the
  // clock instead, one day either side.
  for (const auto& c : cases)
    EXPECT_EQ(st->proof_epoch_matches(k, c.epoch, kNoon), c.ok) << c.epoch;
  EXPECT_TRUE(st->proof_epoch_matches(k, 0, 0));
  // A current epoch does not help a key that is not in the set.
  EXPECT_FALSE(st->proof_epoch_matches(fresh_key(), kToday, kNoon));
}

TEST(NotaryKeySetUpdate, ReplaceSwapsWholeListAndDropKeepsStaticEntries) {
  Key a = fresh_key(), b = fresh_key();
  NotaryKeySet set(false);
  EXPECT_FALSE(set.is_trusted_at(a, kNoon));
  set.replace_contract_keys(
      {entry(BuildStatus::Active, kToday, a), entry(BuildStatus::Active, kToday, a)});
  EXPECT_EQ(set.entries().size(), 2u);  // duplicates kept
  // The new list takes the place of the old one and is not merged into it, so a key missing from
  // it loses trust at once.
  set.replace_contract_keys({entry(BuildStatus::Active, kToday, b)});
  EXPECT_FALSE(set.is_trusted_at(a, kNoon));
  EXPECT_TRUE(set.is_trusted_at(b, kNoon));
  set.drop_contract_keys();
  EXPECT_TRUE(set.entries().empty());

  auto st = NotaryKeySet::make_static({a, b}, false);
  // Dropping removes contract entries only. Static entries stay, in the order they were given.
  st->drop_contract_keys();
  ASSERT_EQ(st->entries().size(), 2u);
  EXPECT_EQ(st->entries()[0].pubkey, a);
  EXPECT_EQ(st->entries()[1].pubkey, b);
}

TEST(NotaryKeyClock, NowIsAfter2020) {
  // The bound is 2020-01-01 00:00 UTC in seconds; a clock that returns zero or the time since boot
  // fails.
  EXPECT_GT(qv::core::unix_now_secs(), 1577836800u);
}

TEST(NotaryKeyParse, AcceptsHexEitherCaseAndBase58) {
  Key k = fresh_key();
  std::string hex = qv::hex_encode(k);
  std::string upper = hex;
  // std::toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Bare text is read as hex, while base58 is read only behind the "ed25519:" prefix.
  for (const std::string& text : {hex, upper, "ed25519:" + qv::base58_encode(k)}) {
    auto parsed = qv::core::parse_notary_pubkey(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, k);
  }
}

TEST(NotaryKeyParse, RefusalsCarryTheirExactMessages) {
  Key k = fresh_key();
  std::string hex = qv::hex_encode(k);
  std::string b58 = qv::base58_encode(k);
  // The length is right, so only the curve check can refuse this key.
  Key not_a_point{};
  not_a_point[0] = 2;  // y = 2 is not on the curve
  std::array<std::uint8_t, 31> short_key{};
  // A non-zero first byte, with a total of 31, so the refusal is about length alone.
  short_key[0] = 9;
  // A trailing '1' multiplies the value by 58: only from a key whose top byte is high is the
  // result sure to need 33 bytes (from a random key it fit in 32 about one run in fifty).
  Key high_key;
  high_key.fill(0xff);
  // The prefix decides the wording: without an exact lower-case "ed25519:" the text counts as hex,
  // and the same bad point gets a different message in each form. In base58 the characters are
  // checked before the length: 100000 times 'z' is a length error, but with a '0' appended the
  // character is reported. Positions count from after the prefix, and with two bad characters, as
  // in "abIl", the first is named.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "bad encoding: pubkey hex32"},
      {hex.substr(1), "bad encoding: pubkey hex32"},
      {hex + "0", "bad encoding: pubkey hex32"},
      {"zz" + hex.substr(2), "bad encoding: pubkey hex32"},
      {" " + hex.substr(1), "bad encoding: pubkey hex32"},
      {"ED25519:" + b58, "bad encoding: pubkey hex32"},
      {qv::hex_encode(not_a_point), "invalid point: ed25519 pubkey"},
      {"ed25519:", "ed25519 key must be 32 bytes"},
      {"ed25519:" + qv::base58_encode(short_key), "ed25519 key must be 32 bytes"},
      {"ed25519:" + qv::base58_encode(high_key) + "1", "ed25519 key must be 32 bytes"},
      {"ed25519:" + qv::base58_encode(not_a_point), "not an ed25519 point"},
      {"ed25519:" + std::string(100000, 'z'), "ed25519 key must be 32 bytes"},
      {"ed25519:" + std::string(100000, 'z') + "0",
       "bad base58: provided string contained invalid character '0' at byte 100000"},
      {"ed25519:ab0cd", "bad base58: provided string contained invalid character '0' at byte 2"},
      {"ed25519:abIl", "bad base58: provided string contained invalid character 'I' at byte 2"},
      {"ed25519:ab\xc3\xa9",
       "bad base58: provided string contained non-ascii character starting at byte 2"},
  };
  for (const auto& c : cases) {
    auto parsed = qv::core::parse_notary_pubkey(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // The texts are compared in full because they are also input: result_check_of sorts refusals
    // by their wording, "bad encoding: pubkey hex32" among them.
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(Base58, RoundTripsWithLeadingZeros) {
  // Each leading zero byte has to survive as a leading '1', since it adds nothing to the number
  // being encoded. The empty input must decode to an empty value and not to an error.
  for (const qv::Bytes& b :
       {qv::Bytes{}, qv::Bytes{0}, qv::Bytes{0, 0, 1}, qv::Bytes{255, 0, 58}}) {
    auto text = qv::base58_encode(b);
    auto back = qv::base58_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b) << text;
  }
  // 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 are written '2' and 'g'; the two zero bytes give
  // the "11" in front.
  EXPECT_EQ(qv::base58_encode(qv::Bytes{0, 0, 0x61}), "112g");
  EXPECT_EQ(*qv::base58_decode("2g"), (qv::Bytes{0x61}));
  // 32 bytes take up to 44 characters; 45 never decode to 32 bytes; leading "1"s add zeros.
  EXPECT_EQ(qv::base58_decode(std::string(45, 'z'))->size(), 33u);
  // 44 times 'z' is 58^44 - 1, just under 2^258, which needs 33 bytes. A text of 44 characters can
  // therefore still be too long for a key, and the decoded size has to be checked.
  EXPECT_EQ(qv::base58_decode(std::string(44, 'z'))->size(), 33u);
  // The 44 ones become 44 zero bytes and the '2' one more byte, 45 in all.
  EXPECT_EQ(qv::base58_decode(std::string(44, '1') + "2")->size(), 45u);
  EXPECT_EQ(qv::base58_encode(std::vector<std::uint8_t>(32, 0xff)).size(), 44u);
}

}  // namespace
