// AES-GCM record sealing and opening over OpenSSL's EVP interface; record framing.
#include "notary/tls_record.hpp"

#include <openssl/evp.h>

#include <memory>

namespace qv::notary {

namespace {

// Encrypts and decrypts TLS 1.3 records with AES-GCM and cuts a byte stream into whole records.
// RecordProtection holds the sequence number of one direction; seal and open build the nonce from
// it and advance it once a record passes, so records have to be handled in wire order.
// RecordReader collects bytes through feed, and next returns the header and body of one complete
// record in the form open takes them.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* gcm_cipher(std::size_t key_len) {
  return key_len == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
}

}  // namespace

// Empty plaintext still gives one record, as the loop body runs before its test; 20000 bytes give
// records of 16384 and 3616. If a later record fails, no output is returned, yet the sequence
// numbers already used stay used.
Result<Bytes> RecordProtection::seal(std::uint8_t type, std::span<const std::uint8_t> plaintext) {
  Bytes out;
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min(kMaxPlaintext, plaintext.size() - pos);
    Bytes inner(plaintext.begin() + pos, plaintext.begin() + pos + n);
    inner.push_back(type);
    // The type byte is encrypted along with the data and counted: 100 bytes of plaintext give 101
    // inner bytes and a header length of 117 (00 75).
    const std::size_t ct_len = inner.size() + 16;
    const std::array<std::uint8_t, 5> header{kContentApplicationData, 0x03, 0x03,
                                             static_cast<std::uint8_t>(ct_len >> 8),
                                             static_cast<std::uint8_t>(ct_len)};
    const Nonce iv = nonce(seq_);
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const std::size_t start = out.size();
    out.insert(out.end(), header.begin(), header.end());
    out.resize(start + 5 + ct_len);
    // OpenSSL needs this order: cipher, IV length, key and IV, then the AAD with a null output,
    // then the data, and the tag only after the final call.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), gcm_cipher(key().size()), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key().data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, header.data(), 5) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + start + 5, &len, inner.data(),
                          static_cast<int>(inner.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + start + 5 + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                            out.data() + start + 5 + inner.size()) != 1) {
      wipe(inner);
      return fail("record encryption failed");
    }
    wipe(inner);
    ++seq_;
    pos += n;
  } while (pos < plaintext.size());
  return out;
}

Result<InnerPlaintext> RecordProtection::open(std::span<const std::uint8_t> header,
                                              std::span<const std::uint8_t> body) {
  if (body.size() < 17) return fail("record too short to hold a tag");
  const Nonce iv = nonce(seq_);
  const std::size_t ct_len = body.size() - 16;
  Bytes plain(ct_len);
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<std::uint8_t, 16> tag;
  std::copy(body.end() - 16, body.end(), tag.begin());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), gcm_cipher(key().size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key().data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body.data(), static_cast<int>(ct_len)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    // EVP_DecryptFinal_ex is what checks the tag, so no plaintext leaves before it succeeds. On
    // failure seq_ stays put, and the next call tries the same number.
    return fail("record authentication failed (sequence " + std::to_string(seq_) + ")");
  }
  ++seq_;
  // Strip zero padding; the last non-zero byte is the inner content type.
  while (!plain.empty() && plain.back() == 0) plain.pop_back();
  if (plain.empty()) return fail("record without an inner content type");
  InnerPlaintext out;
  out.type = plain.back();
  plain.pop_back();
  out.data = std::move(plain);
  return out;
}

Result<std::optional<RawRecord>> RecordReader::next() {
  if (buffered() < 5) return std::optional<RawRecord>{};
  const std::uint8_t* p = buf_.data() + pos_;
  const std::size_t len = (std::size_t{p[3]} << 8) | p[4];
  // A body of 16640 bytes passes and 16641 fails. The check comes before the wait for the body, so
  // a bad length is reported at once; pos_ doesn't move, so later calls report it again.
  if (p[1] != 0x03 || len > kMaxPlaintext + 256) {
    return fail("malformed TLS record header from the host");
  }
  if (buffered() < 5 + len) return std::optional<RawRecord>{};
  RawRecord r;
  std::copy(p, p + 5, r.header.begin());
  r.body.assign(p + 5, p + 5 + len);
  pos_ += 5 + len;
  // Used bytes are dropped only past 64 KiB and when they fill over half the buffer, so small
  // records don't each shift the rest.
  if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return std::optional<RawRecord>{std::move(r)};
}

}  // namespace qv::notary
