#include "LoaderSecrets.h"
#include "common/DebugLog.h"
#include "loader/LoaderCipher.h"
#include "loader/LoaderDecrypt.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <QStringList>
#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace zt;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(gen());
    return v;
}

Bytes Encrypt(const Bytes& key, const Bytes& iv, const Bytes& plain, int* result = nullptr)
{
    TCbcContext ctx;
    EXPECT_EQ(CbcInitEncrypt(key.data(), static_cast<int>(key.size() * 8), iv.data(), ctx), CbcOk);
    Bytes out(plain.size(), 0);
    const int r = CbcEncrypt(plain.data(), out.data(), plain.size(), ctx);
    if (result)
        *result = r;
    else
        EXPECT_EQ(r, CbcOk);
    return out;
}

// OpenSSL's own modes, as independent references.
Bytes OpenSsl(const char* cipher, const Bytes& key, const Bytes& iv, const Bytes& plain, const char* ctsMode = nullptr)
{
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 32);
    int n = 0, m = 0;
    bool ok = c && ctx && EVP_EncryptInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), nullptr) == 1;
    if (ok && ctsMode) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, const_cast<char*>(ctsMode), 0),
            OSSL_PARAM_construct_end()};
        ok = EVP_CIPHER_CTX_set_params(ctx, params) == 1;
    }
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    ok = ok && EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    EXPECT_TRUE(ok) << "OpenSSL " << cipher;
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

Bytes AesBlock(const Bytes& key, const Bytes& block)
{
    return OpenSsl("AES-128-ECB", key, {}, block);
}

// NIST SP 800-38A, Appendix F: the plaintext of every example.
const char* const NistPlain = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const NistIv = "000102030405060708090a0b0c0d0e0f";

// RFC 3962, Appendix B: AES-128 key "chicken teriyaki", IV zero.
const char* const RfcKey = "63 68 69 63 6b 65 6e 20 74 65 72 69 79 61 6b 69";
const char* const RfcPlain = "I would like the General Gau's Chicken, please, and wonton soup.";

} // namespace

TEST(LoaderCipher, WholeBlocksArePlainCbc_Nist80038A)
{
    struct Case {
        const char* name;
        const char* key;
        const char* cipher;
    };
    // F.2.1 (all four blocks); F.2.3 and F.2.5 for the other key sizes.
    const Case cases[] = {
        {"F.2.1 CBC-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
        {"F.2.3 CBC-AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
        {"F.2.5 CBC-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const Case& c : cases) {
        const Bytes key = Hex(c.key), iv = Hex(NistIv), plain = Hex(NistPlain), expected = Hex(c.cipher);
        EXPECT_EQ(Encrypt(key, iv, plain), expected) << c.name;

        // in place, and block by block on one context (the chain carries over)
        TCbcContext ctx;
        ASSERT_EQ(CbcInitEncrypt(key.data(), static_cast<int>(key.size() * 8), iv.data(), ctx), CbcOk);
        Bytes buf = plain;
        for (std::size_t at = 0; at < buf.size(); at += 16)
            ASSERT_EQ(CbcEncrypt(buf.data() + at, buf.data() + at, 16, ctx), CbcOk);
        EXPECT_EQ(buf, expected) << c.name << " in place, block by block";

        Bytes back(expected.size());
        ASSERT_EQ(CbcDecryptCs2(key.data(), static_cast<int>(key.size() * 8), iv.data(), expected.data(),
                                back.data(), back.size()),
                  CbcOk);
        EXPECT_EQ(back, plain) << c.name;
    }
}

// The RFC's outputs are CS3 (the last two blocks always swapped); for
// lengths that are not a multiple of 16 that is CS2.  For whole blocks CS2 is
// plain CBC, which is the RFC's output with its last two blocks swapped back.
TEST(LoaderCipher, CiphertextStealing_Rfc3962)
{
    struct Case {
        std::size_t length;
        const char* cs3;
    };
    const Case cases[] = {
        {17, "c6353568f2bf8cb4d8a580362da7ff7f 97"},
        {31, "fc00783e0efdb2c1d445d4c8eff7ed22 97687268d6ecccc0c07b25e25ecfe5"},
        {32, "39312523a78662d5be7fcbcc98ebf5a8 97687268d6ecccc0c07b25e25ecfe584"},
        {47, "97687268d6ecccc0c07b25e25ecfe584 b3fffd940c16a18c1b5549d2f838029e"
             "39312523a78662d5be7fcbcc98ebf5"},
        {48, "97687268d6ecccc0c07b25e25ecfe584 9dad8bbb96c4cdc03bc103e1a194bbd8"
             "39312523a78662d5be7fcbcc98ebf5a8"},
        {64, "97687268d6ecccc0c07b25e25ecfe584 39312523a78662d5be7fcbcc98ebf5a8"
             "4807efe836ee89a526730dbc2f7bc840 9dad8bbb96c4cdc03bc103e1a194bbd8"},
    };
    const Bytes key = Hex(RfcKey), iv(16, 0);
    for (const Case& c : cases) {
        const Bytes plain(RfcPlain, RfcPlain + c.length);
        Bytes expected = Hex(c.cs3);
        ASSERT_EQ(expected.size(), c.length);
        if (c.length % 16 == 0) {
            const std::size_t n = c.length;
            std::swap_ranges(expected.begin() + static_cast<long>(n - 32), expected.begin() + static_cast<long>(n - 16),
                             expected.begin() + static_cast<long>(n - 16));
        }
        EXPECT_EQ(Encrypt(key, iv, plain), expected) << "length " << c.length;

        Bytes back(c.length);
        ASSERT_EQ(CbcDecryptCs2(key.data(), 128, iv.data(), expected.data(), back.data(), back.size()), CbcOk);
        EXPECT_EQ(back, plain) << "length " << c.length;
    }
}

// Length 17: first E(X ^ (T || 0)), then the first byte of X = E(IV ^ P).
TEST(LoaderCipher, Length17Structure)
{
    const Bytes key = RandomBytes(16, 10), iv = RandomBytes(16, 11), plain = RandomBytes(17, 12);
    Bytes block(16);
    for (int i = 0; i < 16; ++i)
        block[i] = iv[i] ^ plain[i];
    const Bytes x = AesBlock(key, block);
    Bytes padded = x;
    padded[0] ^= plain[16];
    const Bytes y = AesBlock(key, padded);

    const Bytes out = Encrypt(key, iv, plain);
    ASSERT_EQ(out.size(), 17u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), y);
    EXPECT_EQ(out[16], x[0]);
}

// OpenSSL's CBC-CTS in CS2 mode as an oracle over a table of lengths and
// every key size; the decryption inverts each, in place as well.
TEST(LoaderCipher, MatchesOpenSslCs2AndDecryptInverts)
{
    const std::size_t lengths[] = {16, 17, 18, 31, 32, 33, 47, 48, 63, 64, 65, 100, 4096, 4100, 381628, 429972};
    struct KeyCase {
        int bits;
        const char* cts;
    };
    for (const KeyCase& k : {KeyCase{128, "AES-128-CBC-CTS"}, KeyCase{192, "AES-192-CBC-CTS"},
                             KeyCase{256, "AES-256-CBC-CTS"}}) {
        const Bytes key = RandomBytes(static_cast<std::size_t>(k.bits / 8), 20 + k.bits), iv = RandomBytes(16, 21);
        for (std::size_t length : lengths) {
            const Bytes plain = RandomBytes(length, static_cast<unsigned>(length));
            const Bytes cipher = Encrypt(key, iv, plain);
            EXPECT_EQ(cipher, OpenSsl(k.cts, key, iv, plain, "CS2")) << k.bits << " bits, length " << length;
            EXPECT_NE(cipher, plain);

            Bytes buf = cipher;
            ASSERT_EQ(CbcDecryptCs2(key.data(), k.bits, iv.data(), buf.data(), buf.data(), buf.size()), CbcOk);
            EXPECT_EQ(buf, plain) << k.bits << " bits, length " << length;
        }
    }
}

// One call over more than 65535 whole blocks (1 MiB and beyond).
TEST(LoaderCipher, InputsAboveOneMebibyte)
{
    const Bytes key = RandomBytes(16, 30), iv = RandomBytes(16, 31);
    for (std::size_t length : {std::size_t(1) << 20, (std::size_t(1) << 20) + 16 * 3, (std::size_t(1) << 20) + 53,
                               (std::size_t(3) << 20) + 7}) {
        const Bytes plain = RandomBytes(length, static_cast<unsigned>(length));
        const Bytes cipher = Encrypt(key, iv, plain);

        // every whole block before the stolen pair is plain AES-128-CBC
        const std::size_t prefix = length % 16 == 0 ? length : (length / 16 - 1) * 16;
        const Bytes cbc = OpenSsl("AES-128-CBC", key, iv, Bytes(plain.begin(), plain.begin() + static_cast<long>(prefix)));
        EXPECT_TRUE(std::equal(cbc.begin(), cbc.end(), cipher.begin())) << "length " << length;

        Bytes back(length);
        ASSERT_EQ(CbcDecryptCs2(key.data(), 128, iv.data(), cipher.data(), back.data(), length), CbcOk);
        EXPECT_EQ(back, plain) << "length " << length;
    }
}

TEST(LoaderCipher, InitRejectsOtherKeySizes)
{
    const Bytes key(32, 0x11), iv(16, 0x22);
    for (int bits : {0, 64, 127, 129, 160, 255, 512, -128}) {
        TCbcContext ctx;
        EXPECT_EQ(CbcInitEncrypt(key.data(), bits, iv.data(), ctx), CbcBadKeySize) << bits;
    }
    for (int bits : {128, 192, 256}) {
        TCbcContext ctx;
        ctx.finished = true;
        ASSERT_EQ(CbcInitEncrypt(key.data(), bits, iv.data(), ctx), CbcOk) << bits;
        EXPECT_EQ(ctx.keyBits, bits);
        EXPECT_EQ(ctx.rounds, bits / 32 + 6);
        EXPECT_FALSE(ctx.decrypt);
        EXPECT_FALSE(ctx.finished);
        EXPECT_EQ(Bytes(ctx.chain, ctx.chain + 16), iv);
    }
}

// Results in the order they are tested: -2, -6, -3, -4, then success.
TEST(LoaderCipher, EncryptResults)
{
    const Bytes key(16, 0x33), iv(16, 0x44);
    Bytes in(64, 0x55);
    auto fresh = [&] {
        TCbcContext ctx;
        EXPECT_EQ(CbcInitEncrypt(key.data(), 128, iv.data(), ctx), CbcOk);
        return ctx;
    };
    auto partial = [&] {
        TCbcContext ctx = fresh();
        Bytes out(17);
        EXPECT_EQ(CbcEncrypt(in.data(), out.data(), 17, ctx), CbcOk);
        EXPECT_TRUE(ctx.finished);
        return ctx;
    };
    auto decrypting = [&] {
        TCbcContext ctx = partial();
        ctx.decrypt = true;
        return ctx;
    };
    std::uint8_t out[64];
    struct Case {
        const char* name;
        std::function<TCbcContext()> make;
        const std::uint8_t* input;
        std::uint8_t* output;
        std::size_t length;
        int result;
    };
    const Case cases[] = {
        {"decryption context, even with missing buffers", decrypting, nullptr, nullptr, 5, CbcWrongDirection},
        {"missing input", fresh, nullptr, out, 32, CbcMissingBuffer},
        {"missing output, short length", partial, in.data(), nullptr, 5, CbcMissingBuffer},
        {"length 15", fresh, in.data(), out, 15, CbcShortInput},
        {"length 1 after a partial block", partial, in.data(), out, 1, CbcShortInput},
        {"whole blocks after a partial block", partial, in.data(), out, 32, CbcAfterPartialBlock},
        {"length 0 after a partial block", partial, in.data(), out, 0, CbcAfterPartialBlock},
        {"length 0", fresh, nullptr, nullptr, 0, CbcOk},
        {"never set up", [] { return TCbcContext(); }, in.data(), out, 16, CbcBadKeySize},
    };
    for (const Case& c : cases) {
        TCbcContext ctx = c.make();
        const TCbcContext before = ctx;
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(CbcEncrypt(c.input, c.output, c.length, ctx), c.result) << c.name;
        if (c.result != CbcOk || c.length == 0) {
            for (std::uint8_t b : out)
                ASSERT_EQ(b, 0xEE) << c.name << ": wrote output";
            EXPECT_EQ(std::memcmp(ctx.chain, before.chain, 16), 0) << c.name << ": chain changed";
            EXPECT_EQ(ctx.finished, before.finished) << c.name;
        }
    }
}

TEST(LoaderCipher, DecryptResults)
{
    const Bytes key(32, 0x66), iv(16, 0x77), in(32, 0x88);
    Bytes out(32, 0xEE);
    EXPECT_EQ(CbcDecryptCs2(key.data(), 64, iv.data(), in.data(), out.data(), 32), CbcBadKeySize);
    EXPECT_EQ(CbcDecryptCs2(key.data(), 128, iv.data(), nullptr, out.data(), 32), CbcMissingBuffer);
    EXPECT_EQ(CbcDecryptCs2(key.data(), 128, iv.data(), in.data(), nullptr, 32), CbcMissingBuffer);
    for (std::size_t n : {1u, 8u, 15u})
        EXPECT_EQ(CbcDecryptCs2(key.data(), 128, iv.data(), in.data(), out.data(), n), CbcShortInput) << n;
    EXPECT_EQ(out, Bytes(32, 0xEE));
    EXPECT_EQ(CbcDecryptCs2(key.data(), 128, iv.data(), nullptr, nullptr, 0), CbcOk);
}

TEST(LoaderCipher, EncryptLoaderUsesTheBuildKeyAndIv)
{
    QStringList log;
    SetDebugLogSink([&](const QString& t) { log << t; });
    DebugLevelHold hold(4);

    const Bytes key(LoaderCipherKey, LoaderCipherKey + 16), iv(LoaderCipherIV, LoaderCipherIV + 16);
    const Bytes plain = RandomBytes(381628, 40);
    Bytes buf = plain;
    EncryptLoader(buf.data(), buf.size());
    EXPECT_EQ(buf, OpenSsl("AES-128-CBC-CTS", key, iv, plain, "CS2"));
    EXPECT_TRUE(log.isEmpty()) << log.join(QString()).toStdString();

    // a failing call is logged at level 4 and leaves the data alone
    Bytes shortInput(15, 0x42);
    EncryptLoader(shortInput.data(), shortInput.size());
    EXPECT_EQ(shortInput, Bytes(15, 0x42));
    EXPECT_EQ(log, QStringList{QStringLiteral("Encrypt error\r\n")});
    {
        DebugLevelHold quiet(3);
        EncryptLoader(shortInput.data(), shortInput.size());
    }
    EXPECT_EQ(log.size(), 1);
    SetDebugLogSink(nullptr);
}
