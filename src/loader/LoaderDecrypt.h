// The inverse of CbcEncrypt (AES-CBC with ciphertext stealing, CS2 order).
// The tool itself never decrypts; the simulated box and the tests do.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zt {

// Decrypts length bytes of CBC-CS2 ciphertext from in to out (in and out may
// be the same buffer).  keyBits is 128, 192 or 256.  Returns 0 on success,
// CbcBadKeySize (-1) for another key size, CbcMissingBuffer (-6) when in or
// out is missing while length > 0, CbcShortInput (-3) for a length of 1 to
// 15.  A length of 0 does nothing and succeeds.
int CbcDecryptCs2(const std::uint8_t* key, int keyBits, const std::uint8_t iv[16], const std::uint8_t* in,
                  std::uint8_t* out, std::size_t length);

} // namespace zt
