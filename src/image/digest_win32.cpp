// SHA-256 from BCrypt. The hash object lives in memory of our own, so the context is one block.
// bcrypt.dll is loaded from the system folder when first needed rather than imported: an imported
// library that is not one of the system's known DLLs would be looked for beside the program first,
// before any of our code could restrict the search (a launcher often runs from a downloads folder).

#include "base/win32_support.h"

#include <bcrypt.h>

#include "image/digest.h"
#include "image/media_heap.h"

namespace {

struct BcryptApi {
  decltype(&BCryptOpenAlgorithmProvider) open = nullptr;
  decltype(&BCryptCloseAlgorithmProvider) close = nullptr;
  decltype(&BCryptGetProperty) getProperty = nullptr;
  decltype(&BCryptCreateHash) createHash = nullptr;
  decltype(&BCryptHashData) hashData = nullptr;
  decltype(&BCryptFinishHash) finishHash = nullptr;
  decltype(&BCryptDestroyHash) destroyHash = nullptr;
  bool ok = false;
};

template <class Fn>
void Resolve(HMODULE module, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The functions, looked up once; `ok` is false where the system has no BCrypt.
const BcryptApi& Bcrypt() {
  static const BcryptApi api = [] {
    BcryptApi a;
    HMODULE m = LoadSystemLibrary(L"bcrypt.dll");
    if (m == nullptr) return a;
    Resolve(m, "BCryptOpenAlgorithmProvider", &a.open);
    Resolve(m, "BCryptCloseAlgorithmProvider", &a.close);
    Resolve(m, "BCryptGetProperty", &a.getProperty);
    Resolve(m, "BCryptCreateHash", &a.createHash);
    Resolve(m, "BCryptHashData", &a.hashData);
    Resolve(m, "BCryptFinishHash", &a.finishHash);
    Resolve(m, "BCryptDestroyHash", &a.destroyHash);
    a.ok = a.open && a.close && a.getProperty && a.createHash && a.hashData && a.finishHash &&
           a.destroyHash;
    return a;
  }();
  return api;
}

struct Sha256Context {
  BCRYPT_ALG_HANDLE algorithm;
  BCRYPT_HASH_HANDLE hash;
  ULONG objectSize;
  UCHAR* object;
};

void Sha256Destroy(void* context) {
  auto* c = static_cast<Sha256Context*>(context);
  if (c->hash != nullptr) Bcrypt().destroyHash(c->hash);
  if (c->algorithm != nullptr) Bcrypt().close(c->algorithm, 0);
  MediaFree(c->object);
  MediaFree(c);
}

void* Sha256Create() {
  const BcryptApi& api = Bcrypt();
  if (!api.ok) return nullptr;
  auto* c = static_cast<Sha256Context*>(MediaAlloc(sizeof(Sha256Context)));
  if (c == nullptr) return nullptr;
  ULONG got = 0;
  if (!BCRYPT_SUCCESS(api.open(&c->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(api.getProperty(c->algorithm, BCRYPT_OBJECT_LENGTH,
                                      reinterpret_cast<PUCHAR>(&c->objectSize),
                                      sizeof(c->objectSize), &got, 0)) ||
      (c->object = static_cast<UCHAR*>(MediaAlloc(c->objectSize))) == nullptr) {
    Sha256Destroy(c);
    return nullptr;
  }
  return c;
}

void Sha256Init(void* context) {
  auto* c = static_cast<Sha256Context*>(context);
  // A finished hash object cannot be reused on every supported system: make it anew.
  if (c->hash != nullptr) Bcrypt().destroyHash(c->hash);
  c->hash = nullptr;
  if (!BCRYPT_SUCCESS(
          Bcrypt().createHash(c->algorithm, &c->hash, c->object, c->objectSize, nullptr, 0, 0))) {
    c->hash = nullptr;
  }
}

void Sha256Update(void* context, const void* data, size_t length) {
  auto* c = static_cast<Sha256Context*>(context);
  if (c->hash == nullptr) return;
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (length > 0) {
    const ULONG piece = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
    Bcrypt().hashData(c->hash, p, piece, 0);
    p += piece;
    length -= piece;
  }
}

void Sha256Final(void* context, uint8_t* out) {
  auto* c = static_cast<Sha256Context*>(context);
  // Without a hash object (its creation failed) the result is zeros, which matches nothing real.
  for (int i = 0; i < 32; ++i) out[i] = 0;
  if (c->hash == nullptr) return;
  Bcrypt().finishHash(c->hash, out, 32, 0);
  Bcrypt().destroyHash(c->hash);
  c->hash = nullptr;
}

}  // namespace

const digest_algorithm_t kSha256Algorithm = {
    32, 64, &Sha256Create, &Sha256Destroy, &Sha256Init, &Sha256Update, &Sha256Final};
