// One digest of a byte stream by one of libcrypto's algorithms.
//
// SHA-256 and SHA-512, the digests the suite writes, go through libcrypto's
// own routines for them: the same code and speed as its EVP calls, but
// EVP's first use builds its provider tables, 2.3 MiB resident in every
// process that digests anything.  Any other algorithm (a manifest of a bag
// made elsewhere) goes through EVP.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

class digest_ctx {
 public:
  explicit digest_ctx(const EVP_MD *md);
  ~digest_ctx();
  digest_ctx(const digest_ctx &) = delete;
  digest_ctx &operator=(const digest_ctx &) = delete;

  // Each returns 0, or -1 when libcrypto failed: nothing is a digest then.
  // start() begins a stream (a new digest_ctx has begun one); finish()
  // ends it, and the next start() begins another.
  int start();
  // Small pieces (a card image's 80 bytes) are gathered and go to the
  // digest in runs of gather_size bytes: a call of libcrypto per piece
  // costs more than copying it.
  int add(const void *p, size_t n);
  int finish(unsigned char *md, unsigned int *len);  // md holds EVP_MAX_MD_SIZE
  int finish(std::string &hex);                      // lower-case hex, as sha256sum prints it

 private:
  static constexpr size_t gather_size = 16 << 10;
  static constexpr size_t gathered_below = 1 << 10;  // pieces of fewer bytes are gathered
  int update(const void *p, size_t n);
  int flush();

  enum kind_t : int { by_evp, sha256, sha512 };
  kind_t kind_;
  const EVP_MD *md_;
  EVP_MD_CTX *evp_ = nullptr;  // by_evp only
  void *own_ = nullptr;        // SHA256_CTX or SHA512_CTX
  bool ok_ = false;            // the stream was begun
  std::unique_ptr<unsigned char[]> gather_;  // gather_size bytes, allocated at the first small piece
  size_t held_ = 0;                          // bytes gathered, not yet in the digest
};

// Lower-case hex of a digest.
std::string digest_hex(const unsigned char *md, unsigned int len);
