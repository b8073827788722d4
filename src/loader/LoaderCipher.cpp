#include "LoaderCipher.h"

#include "LoaderSecrets.h"
#include "common/DebugLog.h"

#include <cstring>

// The AES block function is OpenSSL's low-level AES_encrypt: the context
// keeps the expanded key schedule itself, so the key is expanded once per
// context and every block costs one call.  OpenSSL 3 marks that interface
// deprecated in favour of EVP; it is still part of libcrypto's ABI.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>

namespace zt {

namespace {

constexpr std::size_t BlockSize = 16;

static_assert(sizeof(AES_KEY::rd_key) == sizeof(TCbcContext::key), "room for the largest key schedule");

bool Keyed(const TCbcContext& ctx)
{
    return ctx.rounds == 10 || ctx.rounds == 12 || ctx.rounds == 14;
}

// The context's key schedule in the form AES_encrypt takes; wiped when done.
class ScheduleCopy {
public:
    explicit ScheduleCopy(const TCbcContext& ctx)
    {
        std::memcpy(key_.rd_key, ctx.key, sizeof key_.rd_key);
        key_.rounds = ctx.rounds;
    }
    ~ScheduleCopy() { OPENSSL_cleanse(&key_, sizeof key_); }
    ScheduleCopy(const ScheduleCopy&) = delete;
    ScheduleCopy& operator=(const ScheduleCopy&) = delete;

    void EncryptInPlace(std::uint8_t block[16]) const { AES_encrypt(block, block, &key_); }

private:
    AES_KEY key_;
};

} // namespace

int CbcInitEncrypt(const std::uint8_t* key, int keyBits, const std::uint8_t iv[16], TCbcContext& ctx)
{
    if (keyBits != 128 && keyBits != 192 && keyBits != 256)
        return CbcBadKeySize;
    if (key == nullptr || iv == nullptr)
        return CbcMissingBuffer;
    AES_KEY expanded;
    if (AES_set_encrypt_key(key, keyBits, &expanded) != 0)
        return CbcBadKeySize;
    std::memcpy(ctx.key, expanded.rd_key, sizeof ctx.key);
    ctx.rounds = expanded.rounds;
    ctx.keyBits = keyBits;
    OPENSSL_cleanse(&expanded, sizeof expanded);
    std::memcpy(ctx.chain, iv, BlockSize);
    std::memset(ctx.saved, 0, BlockSize);
    ctx.decrypt = false;
    ctx.finished = false;
    return CbcOk;
}

int CbcEncrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t length, TCbcContext& ctx)
{
    if (ctx.decrypt)
        return CbcWrongDirection;
    if (length > 0 && (input == nullptr || output == nullptr))
        return CbcMissingBuffer;
    if (length >= 1 && length < BlockSize)
        return CbcShortInput;
    if (ctx.finished)
        return CbcAfterPartialBlock;
    if (length == 0)
        return CbcOk;
    if (!Keyed(ctx))
        return CbcBadKeySize; // never set up, or the set-up failed
    const ScheduleCopy aes(ctx);

    // Whole blocks are counted in size_t: any length the caller can hold.
    std::size_t blocks = length / BlockSize;
    const std::size_t rest = length % BlockSize;
    if (rest != 0)
        --blocks; // the last whole block goes with the tail

    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint8_t* in = input + b * BlockSize;
        for (std::size_t i = 0; i < BlockSize; ++i)
            ctx.chain[i] ^= in[i];
        aes.EncryptInPlace(ctx.chain);
        std::memcpy(output + b * BlockSize, ctx.chain, BlockSize);
    }
    if (rest == 0)
        return CbcOk;

    // Ciphertext stealing, CS2 order: full block first, truncated block last.
    const std::size_t lastOffset = blocks * BlockSize;
    const std::uint8_t* last = input + lastOffset;
    const std::uint8_t* tail = last + BlockSize;
    for (std::size_t i = 0; i < BlockSize; ++i)
        ctx.chain[i] ^= last[i];
    aes.EncryptInPlace(ctx.chain);
    std::memcpy(ctx.saved, ctx.chain, BlockSize); // X
    for (std::size_t i = 0; i < rest; ++i)
        ctx.chain[i] ^= tail[i];
    aes.EncryptInPlace(ctx.chain); // Y
    std::memcpy(output + lastOffset, ctx.chain, BlockSize);
    std::memcpy(output + lastOffset + BlockSize, ctx.saved, rest);
    ctx.finished = true;
    return CbcOk;
}

void EncryptLoader(std::uint8_t* buffer, std::size_t length)
{
    EncryptLoader(buffer, length, LoaderCipherKey, LoaderCipherIV);
}

void EncryptLoader(std::uint8_t* buffer, std::size_t length, const std::uint8_t key[16], const std::uint8_t iv[16])
{
    TCbcContext ctx;
    if (CbcInitEncrypt(key, 128, iv, ctx) != CbcOk) {
        DebugLog(4, QStringLiteral("Encrypt init error"));
        return;
    }
    if (CbcEncrypt(buffer, buffer, length, ctx) != CbcOk)
        DebugLog(4, QStringLiteral("Encrypt error"));
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

} // namespace zt
