/*
 * Moves values between byte strings and libgcrypt's integers and S-expressions. Unexpected library
 * errors go through Check, which ends the process, while a missing S-expression field comes back
 * as null or empty for the caller to handle. Both fixed-width conversions share one helper, so
 * public and secret outputs are padded alike.
 */
#include "crypto/gcrypt_support.h"

#include <cstdio>
#include <cstring>

namespace kx::crypto::internal {

void Check(gcry_error_t err, const char* what) {
  if (err == 0) return;
  std::fprintf(stderr, "kx crypto: %s failed: %s\n", what, gcry_strerror(err));
  std::abort();
}

Mpi MpiFromBytes(ByteView bytes) {
  gcry_mpi_t m = nullptr;
  // An empty span may have no data pointer, so zero is made without scanning.
  if (bytes.empty()) return Mpi(gcry_mpi_new(0));
  Check(gcry_mpi_scan(&m, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr), "gcry_mpi_scan");
  return Mpi(m);
}

Bytes MpiToBytes(gcry_mpi_t m) {
  // The first call, with no buffer, only reports the length needed.
  std::size_t n = 0;
  Check(gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m), "gcry_mpi_print");
  Bytes out(n);
  if (n == 0) return out;
  Check(gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &n, m), "gcry_mpi_print");
  out.resize(n);
  return out;
}

namespace {

void printFixed(gcry_mpi_t m, MutableByteView out) {
  std::size_t n = 0;
  Check(gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m), "gcry_mpi_print");
  // Aborting here also keeps the subtraction below from wrapping around.
  if (n > out.size()) Check(GPG_ERR_TOO_LARGE, "fixed-width integer");
  std::memset(out.data(), 0, out.size());
  if (n == 0) return;
  // Right-aligned: 0x0102 in four bytes becomes 00 00 01 02.
  Check(gcry_mpi_print(GCRYMPI_FMT_USG, out.data() + (out.size() - n), n, nullptr, m),
        "gcry_mpi_print");
}

}  // namespace

Bytes MpiToFixed(gcry_mpi_t m, std::size_t width) {
  Bytes out(width);
  printFixed(m, out);
  return out;
}

SecretBytes MpiToSecret(gcry_mpi_t m, std::size_t width) {
  SecretBytes out(width);
  printFixed(m, out.mutable_view());
  return out;
}

Mpi FindMpi(gcry_sexp_t sexp, const char* name) {
  Sexp item(gcry_sexp_find_token(sexp, name, 0));
  if (!item) return nullptr;
  // Element 0 is the name itself, so the value is element 1.
  return Mpi(gcry_sexp_nth_mpi(item.get(), 1, GCRYMPI_FMT_USG));
}

Bytes FindData(gcry_sexp_t sexp, const char* name) {
  Sexp item(gcry_sexp_find_token(sexp, name, 0));
  if (!item) return {};
  std::size_t n = 0;
  const char* data = gcry_sexp_nth_data(item.get(), 1, &n);
  if (data == nullptr) return {};
  // The data pointer refers into item, so the bytes are copied before item is released.
  return Bytes(data, data + n);
}

const char* HashName(int gcry_md_algo) {
  switch (gcry_md_algo) {
    case GCRY_MD_SHA1:
      return "sha1";
    case GCRY_MD_SHA256:
      return "sha256";
    case GCRY_MD_SHA384:
      return "sha384";
    case GCRY_MD_SHA512:
      return "sha512";
    default:
      std::abort();
  }
}

}  // namespace kx::crypto::internal
