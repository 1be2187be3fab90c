/*
 * Provides SHA-256 hashing and JWS-style signing by loading libcrypto at run time and calling it
 * through a table of function pointers. Get opens the library and resolves every needed symbol
 * once per process. Later calls reuse that table, or the stored failure message, so a missing
 * library fails each call rather than start-up. Sign reads a PEM private key and signs with
 * SHA-256 or SHA-384. For the ES algorithms, RawEcdsa turns the DER signature into fixed-width r
 * and s.
 */
#include "mcp/crypto.h"

#include <mutex>
#include <string>

#include "base/dynlib.h"

namespace navri::mcp::crypto {

namespace {

// libcrypto's types stay opaque here; only pointers to them pass through.
using Ptr = void*;
using CPtr = const void*;

// Each pointer's type must match the libcrypto function it is bound to, because calls go through
// it unchecked.
struct Api {
  Ptr (*BIO_new_mem_buf)(const void*, int);
  int (*BIO_free)(Ptr);
  Ptr (*PEM_read_bio_PrivateKey)(Ptr, Ptr*, Ptr, Ptr);
  void (*EVP_PKEY_free)(Ptr);
  Ptr (*EVP_MD_CTX_new)();
  void (*EVP_MD_CTX_free)(Ptr);
  int (*EVP_DigestSignInit)(Ptr, Ptr*, CPtr, Ptr, Ptr);
  int (*EVP_DigestSign)(Ptr, unsigned char*, size_t*, const unsigned char*, size_t);
  CPtr (*EVP_sha256)();
  CPtr (*EVP_sha384)();
  int (*EVP_Digest)(const void*, size_t, unsigned char*, unsigned int*, CPtr, Ptr);
  Ptr (*d2i_ECDSA_SIG)(Ptr*, const unsigned char**, long);
  void (*ECDSA_SIG_get0)(CPtr, CPtr*, CPtr*);
  int (*BN_bn2binpad)(CPtr, unsigned char*, int);
  void (*ECDSA_SIG_free)(Ptr);
};

using dynlib::Symbol;

Result<const Api*> Get() {
  static Api api;
  static std::string failure;
  static std::once_flag once;
  // The statics and call_once make loading thread-safe. failure is read afterwards on every call.
  std::call_once(once, [] {
    auto opened = dynlib::Open("libcrypto.so.3", "libcrypto");
    if (!opened) {
      failure = opened.error().Message();
      return;
    }
    void* lib = *opened;
    std::string missing;
    // && stops at the first symbol that fails to resolve, and the error message is built from
    // missing.
    bool ok = Symbol(lib, "BIO_new_mem_buf", api.BIO_new_mem_buf, missing) && Symbol(lib, "BIO_free", api.BIO_free, missing) &&
              Symbol(lib, "PEM_read_bio_PrivateKey", api.PEM_read_bio_PrivateKey, missing) &&
              Symbol(lib, "EVP_PKEY_free", api.EVP_PKEY_free, missing) && Symbol(lib, "EVP_MD_CTX_new", api.EVP_MD_CTX_new, missing) &&
              Symbol(lib, "EVP_MD_CTX_free", api.EVP_MD_CTX_free, missing) &&
              Symbol(lib, "EVP_DigestSignInit", api.EVP_DigestSignInit, missing) &&
              Symbol(lib, "EVP_DigestSign", api.EVP_DigestSign, missing) && Symbol(lib, "EVP_sha256", api.EVP_sha256, missing) &&
              Symbol(lib, "EVP_sha384", api.EVP_sha384, missing) && Symbol(lib, "EVP_Digest", api.EVP_Digest, missing) &&
              Symbol(lib, "d2i_ECDSA_SIG", api.d2i_ECDSA_SIG, missing) && Symbol(lib, "ECDSA_SIG_get0", api.ECDSA_SIG_get0, missing) &&
              Symbol(lib, "BN_bn2binpad", api.BN_bn2binpad, missing) && Symbol(lib, "ECDSA_SIG_free", api.ECDSA_SIG_free, missing);
    // The table may be partly filled, but a non-empty failure keeps it from ever being returned.
    if (!ok) failure = "load libcrypto: missing " + missing;
  });
  if (!failure.empty()) return Fail(Error(failure));
  return &api;
}

// A DER ECDSA signature as the fixed-width r||s of a JSON Web Signature.
Result<std::string> RawEcdsa(const Api& c, const std::string& der, int width) {
  // d2i_ECDSA_SIG advances the pointer it is given, so it works on the copy p.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Ptr sig = c.d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return Fail(Error("sign: malformed signature"));
  CPtr r = nullptr;
  CPtr s = nullptr;
  c.ECDSA_SIG_get0(sig, &r, &s);
  // Each half is width bytes. ES256 gives 64 bytes in total and ES384 gives 96.
  std::string out(static_cast<size_t>(2 * width), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad left-pads with zeros, so a 31-byte r still fills 32 bytes. A value too long for
  // width does not return width, and is rejected.
  bool ok = c.BN_bn2binpad(r, o, width) == width && c.BN_bn2binpad(s, o + width, width) == width;
  // The signature object is freed before ok is checked, so both paths release it.
  c.ECDSA_SIG_free(sig);
  if (!ok) return Fail(Error("sign: signature does not fit"));
  return out;
}

}  // namespace

// Returns the 32 raw digest bytes, not hex. A short digest length is treated as failure.
Result<std::string> Sha256(std::string_view data) {
  auto c = Get();
  if (!c) return Fail(c.error());
  std::string out(32, '\0');
  unsigned int n = 0;
  if ((*c)->EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       (*c)->EVP_sha256(), nullptr) != 1 ||
      n != 32) {
    return Fail(Error("sha-256 failed"));
  }
  return out;
}

Result<std::string> Sign(std::string_view alg, std::string_view pem_key, std::string_view data) {
  auto got = Get();
  if (!got) return Fail(got.error());
  const Api& c = **got;
  bool ec = alg == "ES256" || alg == "ES384";
  if (!ec && alg != "RS256" && alg != "RS384") return Fail(Error("unsupported signing algorithm " + std::string(alg)));
  // ES384 and RS384 use SHA-384. ES256 and RS256 use SHA-256.
  CPtr md = alg.ends_with("384") ? c.EVP_sha384() : c.EVP_sha256();
  Ptr bio = c.BIO_new_mem_buf(pem_key.data(), static_cast<int>(pem_key.size()));
  Ptr key = bio != nullptr ? c.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  // The memory BIO only reads pem_key, and it is freed as soon as the key has been parsed.
  if (bio != nullptr) c.BIO_free(bio);
  if (key == nullptr) return Fail(Error("read private key: not a PEM private key"));
  Ptr ctx = c.EVP_MD_CTX_new();
  // len goes in as the buffer size and comes back as the signature length. An RSA signature is as
  // long as its modulus, so keys up to 8192 bits fit in 1024 bytes.
  std::string sig(1024, '\0');
  size_t len = sig.size();
  bool ok = ctx != nullptr && c.EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
            c.EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ctx != nullptr) c.EVP_MD_CTX_free(ctx);
  // The key is freed on both paths, before ok decides the result.
  c.EVP_PKEY_free(key);
  if (!ok) return Fail(Error("sign: the key does not fit " + std::string(alg)));
  sig.resize(len);
  if (ec) return RawEcdsa(c, sig, alg == "ES256" ? 32 : 48);
  // An RSA signature is returned as libcrypto wrote it. No conversion is needed.
  return sig;
}

}  // namespace navri::mcp::crypto
