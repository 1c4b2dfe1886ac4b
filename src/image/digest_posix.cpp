// SHA-256 from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "image/digest.h"

namespace {

void* Sha256Create() {
  return EVP_MD_CTX_new();
}

void Sha256Destroy(void* context) {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

// Setting the type again restarts the same context, so one context can serve several digests in
// turn.
void Sha256Init(void* context) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context), EVP_sha256(), nullptr);
}

void Sha256Update(void* context, const void* data, size_t length) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context), data, length);
}

void Sha256Final(void* context, uint8_t* out) {
  // Receives the written length, which is not needed because SHA-256 yields 32 bytes.
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context), out, &n);
}

}  // namespace

// Digest and block size in bytes, then the functions in digest_algorithm_t's order.
const digest_algorithm_t kSha256Algorithm = {
    32, 64, &Sha256Create, &Sha256Destroy, &Sha256Init, &Sha256Update, &Sha256Final};
