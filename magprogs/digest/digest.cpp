// One digest of a byte stream: libcrypto's SHA-2 routines, or EVP.
// libcrypto 3 marks its SHA-2 routines deprecated in favour of EVP; they are
// kept for exactly this use, and only this file calls them.  Before any of
// its headers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "digest/digest.h"

#include <openssl/objects.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>

digest_ctx::digest_ctx(const EVP_MD *md) : md_(md) {
  // EVP_MD_get_type() of a constant like EVP_sha256() reads the constant:
  // no provider is loaded for it.
  const int nid = md ? EVP_MD_get_type(md) : NID_undef;
  kind_ = nid == NID_sha256 ? sha256 : nid == NID_sha512 ? sha512 : by_evp;
  if (kind_ == sha256) own_ = new (std::nothrow) SHA256_CTX;
  else if (kind_ == sha512) own_ = new (std::nothrow) SHA512_CTX;
  else evp_ = EVP_MD_CTX_new();
  (void)start();  // a failure shows at the first add() or finish()
}

digest_ctx::~digest_ctx() {
  if (kind_ == sha256) delete static_cast<SHA256_CTX *>(own_);
  else if (kind_ == sha512) delete static_cast<SHA512_CTX *>(own_);
  EVP_MD_CTX_free(evp_);
}

int digest_ctx::start() {
  held_ = 0;
  switch (kind_) {
    case sha256: ok_ = own_ && SHA256_Init(static_cast<SHA256_CTX *>(own_)) == 1; break;
    case sha512: ok_ = own_ && SHA512_Init(static_cast<SHA512_CTX *>(own_)) == 1; break;
    case by_evp: ok_ = evp_ && md_ && EVP_DigestInit_ex(evp_, md_, nullptr) == 1; break;
  }
  return ok_ ? 0 : -1;
}

int digest_ctx::add(const void *p, size_t n) {
  if (!ok_) return -1;
  if (n == 0) return 0;
  if (n < gathered_below) {
    if (!gather_) gather_.reset(new (std::nothrow) unsigned char[gather_size]);
    if (gather_) {
      if (held_ + n > gather_size && flush() < 0) return -1;
      std::memcpy(gather_.get() + held_, p, n);
      held_ += n;
      return 0;
    }
  }
  if (flush() < 0) return -1;
  return update(p, n);
}

int digest_ctx::flush() {
  const size_t n = held_;
  held_ = 0;
  return n == 0 ? 0 : update(gather_.get(), n);
}

int digest_ctx::update(const void *p, size_t n) {
  int r = 0;
  switch (kind_) {
    case sha256: r = SHA256_Update(static_cast<SHA256_CTX *>(own_), p, n); break;
    case sha512: r = SHA512_Update(static_cast<SHA512_CTX *>(own_), p, n); break;
    case by_evp: r = EVP_DigestUpdate(evp_, p, n); break;
  }
  ok_ = r == 1;
  return ok_ ? 0 : -1;
}

int digest_ctx::finish(unsigned char *md, unsigned int *len) {
  if (!ok_ || flush() < 0) return -1;
  ok_ = false;  // a stream ends once
  switch (kind_) {
    case sha256:
      *len = SHA256_DIGEST_LENGTH;
      return SHA256_Final(md, static_cast<SHA256_CTX *>(own_)) == 1 ? 0 : -1;
    case sha512:
      *len = SHA512_DIGEST_LENGTH;
      return SHA512_Final(md, static_cast<SHA512_CTX *>(own_)) == 1 ? 0 : -1;
    case by_evp: return EVP_DigestFinal_ex(evp_, md, len) == 1 ? 0 : -1;
  }
  return -1;
}

int digest_ctx::finish(std::string &hex) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (finish(md, &len) < 0) return -1;
  hex = digest_hex(md, len);
  return 0;
}

std::string digest_hex(const unsigned char *md, unsigned int len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    s += digits[md[i] >> 4];
    s += digits[md[i] & 15];
  }
  return s;
}
