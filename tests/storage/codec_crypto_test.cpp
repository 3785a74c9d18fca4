// The database codec's HMAC and cipher calls go through wrappers that keep
// contexts and keys between pages (src/storage/codec_crypto.cpp). These
// tests hold them to OpenSSL's own functions (__real_*), byte for byte,
// whatever the kept contexts held before.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern "C" {
HMAC_CTX* __real_HMAC_CTX_new();
void __real_HMAC_CTX_free(HMAC_CTX* ctx);
int __real_HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl);
EVP_CIPHER_CTX* __real_EVP_CIPHER_CTX_new();
void __real_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx);
int __real_EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad);
int __real_EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                             const unsigned char* key, const unsigned char* iv, int enc);
int __real_PKCS5_PBKDF2_HMAC_SHA1(const char* pass, int passlen, const unsigned char* salt, int saltlen,
                                  int iter, int keylen, unsigned char* out);
}

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : out) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

// A key of zero bytes still needs a pointer: a null key means "keep the key".
const unsigned char* key_ptr(const Bytes& key) {
    static const unsigned char none = 0;
    return key.empty() ? &none : key.data();
}

// One MAC, the codec's way: a new context, the page and its number in two
// updates, and the context freed. `make`, `init` and `free_ctx` are either
// the wrapped or OpenSSL's own functions.
template <typename New, typename Init, typename Free>
Bytes page_mac(New make, Init init, Free free_ctx, const EVP_MD* md, const Bytes& key, const Bytes& page) {
    HMAC_CTX* ctx = make();
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    const bool ok =
        ctx != nullptr && init(ctx, key_ptr(key), static_cast<int>(key.size()), md, nullptr) == 1 &&
        HMAC_Update(ctx, page.data(), page.size() - 4) == 1 &&
        HMAC_Update(ctx, page.data() + page.size() - 4, 4) == 1 && HMAC_Final(ctx, mac.data(), &length) == 1;
    free_ctx(ctx);
    mac.resize(ok ? length : 0);
    return mac;
}

Bytes wrapped_mac(const EVP_MD* md, const Bytes& key, const Bytes& page) {
    return page_mac(HMAC_CTX_new, HMAC_Init_ex, HMAC_CTX_free, md, key, page);
}

Bytes real_mac(const EVP_MD* md, const Bytes& key, const Bytes& page) {
    return page_mac(__real_HMAC_CTX_new, __real_HMAC_Init_ex, __real_HMAC_CTX_free, md, key, page);
}

// One page through AES-256-CBC, the codec's way: the cipher set with no key,
// padding off, then key and iv.
template <typename New, typename Init, typename Padding, typename Free>
Bytes page_cipher(New make, Init init, Padding padding, Free free_ctx, const Bytes& key, const Bytes& iv,
                  const Bytes& in, int enc) {
    EVP_CIPHER_CTX* ctx = make();
    Bytes out(in.size() + 32);
    int first = 0;
    int last = 0;
    const bool ok = ctx != nullptr &&
                    init(ctx, EVP_get_cipherbyname("aes-256-cbc"), nullptr, nullptr, nullptr, enc) == 1 &&
                    padding(ctx, 0) == 1 && init(ctx, nullptr, nullptr, key.data(), iv.data(), enc) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &first, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + first, &last) == 1;
    free_ctx(ctx);
    out.resize(ok ? static_cast<std::size_t>(first + last) : 0);
    return out;
}

Bytes wrapped_cipher(const Bytes& key, const Bytes& iv, const Bytes& in, int enc) {
    return page_cipher(EVP_CIPHER_CTX_new, EVP_CipherInit_ex, EVP_CIPHER_CTX_set_padding, EVP_CIPHER_CTX_free,
                       key, iv, in, enc);
}

Bytes real_cipher(const Bytes& key, const Bytes& iv, const Bytes& in, int enc) {
    return page_cipher(__real_EVP_CIPHER_CTX_new, __real_EVP_CipherInit_ex, __real_EVP_CIPHER_CTX_set_padding,
                       __real_EVP_CIPHER_CTX_free, key, iv, in, enc);
}

// A plain one-call init with padding left on, as any other caller might.
Bytes padded_cipher(EVP_CIPHER_CTX* ctx, const Bytes& key, const Bytes& iv, const Bytes& in, int enc) {
    Bytes out(in.size() + 32);
    int first = 0;
    int last = 0;
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), enc) != 1 ||
        EVP_CipherUpdate(ctx, out.data(), &first, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx, out.data() + first, &last) != 1) {
        return {};
    }
    out.resize(static_cast<std::size_t>(first + last));
    return out;
}

}  // namespace

TEST(CodecCrypto, HmacMatchesOpenSslThroughKeyAndDigestChanges) {
    const Bytes a = pattern(32, 1);
    const Bytes b = pattern(32, 2);
    // Short, empty, and longer than any kept copy of a key.
    const Bytes short_key = pattern(16, 3);
    const Bytes empty;
    const Bytes long_key = pattern(100, 4);
    const struct {
        const EVP_MD* md;
        const Bytes* key;
    } steps[] = {{EVP_sha1(), &a},         {EVP_sha1(), &a},     {EVP_sha1(), &b},
                 {EVP_sha1(), &a},         {EVP_sha256(), &a},   {EVP_sha1(), &a},
                 {EVP_sha1(), &short_key}, {EVP_sha1(), &empty}, {EVP_sha1(), &long_key},
                 {EVP_sha1(), &long_key},  {EVP_sha512(), &b},   {EVP_sha1(), &b}};
    unsigned seed = 10;
    for (const auto& step : steps) {
        const Bytes page = pattern(1012, seed++);
        const Bytes expected = real_mac(step.md, *step.key, page);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(wrapped_mac(step.md, *step.key, page), expected) << "step " << seed - 10;
    }

    // One context kept by its caller: a re-init without a key, with the same
    // key again and with another key.
    HMAC_CTX* ctx = HMAC_CTX_new();
    ASSERT_NE(ctx, nullptr);
    const Bytes page = pattern(1012, 99);
    auto mac_now = [&] {
        Bytes mac(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        EXPECT_EQ(HMAC_Update(ctx, page.data(), page.size()), 1);
        EXPECT_EQ(HMAC_Final(ctx, mac.data(), &length), 1);
        mac.resize(length);
        return mac;
    };
    const Bytes whole_a = real_mac(EVP_sha1(), a, page);
    const Bytes whole_b = real_mac(EVP_sha1(), b, page);
    ASSERT_EQ(HMAC_Init_ex(ctx, a.data(), 32, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(mac_now(), whole_a);
    ASSERT_EQ(HMAC_Init_ex(ctx, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(mac_now(), whole_a);
    ASSERT_EQ(HMAC_Init_ex(ctx, b.data(), 32, nullptr, nullptr), 1);
    EXPECT_EQ(mac_now(), whole_b);
    ASSERT_EQ(HMAC_Init_ex(ctx, a.data(), 32, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(mac_now(), whole_a);
    ASSERT_EQ(HMAC_Init_ex(ctx, a.data(), 32, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(mac_now(), whole_a);
    HMAC_CTX_free(ctx);
}

TEST(CodecCrypto, KeptContextsLookNewToTheNextCaller) {
    const Bytes key = pattern(32, 5);
    const Bytes iv = pattern(16, 6);
    const Bytes page = pattern(1008, 7);
    // Leave keyed contexts behind on this thread.
    ASSERT_FALSE(wrapped_mac(EVP_sha1(), key, page).empty());
    ASSERT_FALSE(wrapped_cipher(key, iv, page, 1).empty());

    // A new context has no key and no digest: an init without them fails,
    // as it does on OpenSSL's own new context.
    HMAC_CTX* real = __real_HMAC_CTX_new();
    HMAC_CTX* ctx = HMAC_CTX_new();
    EXPECT_EQ(HMAC_Init_ex(ctx, nullptr, 0, nullptr, nullptr),
              __real_HMAC_Init_ex(real, nullptr, 0, nullptr, nullptr));
    HMAC_CTX_free(ctx);
    ctx = HMAC_CTX_new();
    EXPECT_EQ(HMAC_Init_ex(ctx, nullptr, 0, EVP_sha1(), nullptr),
              __real_HMAC_Init_ex(real, nullptr, 0, EVP_sha1(), nullptr));
    HMAC_CTX_free(ctx);
    __real_HMAC_CTX_free(real);
    // ... and the failed attempt leaves nothing that spoils the next MAC.
    EXPECT_EQ(wrapped_mac(EVP_sha1(), key, page), real_mac(EVP_sha1(), key, page));

    // A kept cipher context had padding turned off; its next caller did not.
    ASSERT_FALSE(wrapped_cipher(key, iv, page, 1).empty());
    EVP_CIPHER_CTX* expected_ctx = __real_EVP_CIPHER_CTX_new();
    const Bytes expected = [&] {
        Bytes out(page.size() + 32);
        int first = 0;
        int last = 0;
        EXPECT_EQ(
            __real_EVP_CipherInit_ex(expected_ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), 1), 1);
        EXPECT_EQ(
            EVP_CipherUpdate(expected_ctx, out.data(), &first, page.data(), static_cast<int>(page.size())),
            1);
        EXPECT_EQ(EVP_CipherFinal_ex(expected_ctx, out.data() + first, &last), 1);
        out.resize(static_cast<std::size_t>(first + last));
        return out;
    }();
    __real_EVP_CIPHER_CTX_free(expected_ctx);
    ASSERT_EQ(expected.size(), page.size() + 16);  // a block of padding
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EXPECT_EQ(padded_cipher(cipher, key, iv, page, 1), expected);
    EVP_CIPHER_CTX_free(cipher);
    // Part-way through the codec's sequence, then another way; and after a reset.
    for (const bool reset : {false, true}) {
        ASSERT_FALSE(wrapped_cipher(key, iv, page, 1).empty());
        cipher = EVP_CIPHER_CTX_new();
        ASSERT_EQ(
            EVP_CipherInit_ex(cipher, EVP_get_cipherbyname("aes-256-cbc"), nullptr, nullptr, nullptr, 1), 1);
        if (reset) {
            ASSERT_EQ(EVP_CIPHER_CTX_set_padding(cipher, 0), 1);
            ASSERT_EQ(EVP_CIPHER_CTX_reset(cipher), 1);
        }
        EXPECT_EQ(padded_cipher(cipher, key, iv, page, 1), expected) << reset;
        EVP_CIPHER_CTX_free(cipher);
    }
    EXPECT_EQ(wrapped_cipher(key, iv, page, 1), real_cipher(key, iv, page, 1));
}

TEST(CodecCrypto, CipherMatchesOpenSslThroughKeyAndDirectionChanges) {
    const Bytes a = pattern(32, 11);
    const Bytes b = pattern(32, 12);
    // Direction and key change between pages: a kept key schedule is for
    // one direction only.
    const struct {
        const Bytes* key;
        int enc;
    } steps[] = {{&a, 1}, {&a, 1}, {&a, 0}, {&a, 0}, {&b, 0}, {&a, 0}, {&b, 1}, {&a, 1}, {&b, 1}};
    unsigned seed = 20;
    for (const auto& step : steps) {
        const Bytes iv = pattern(16, seed);
        const Bytes page = pattern(1008, seed + 1000);
        ++seed;
        const Bytes expected = real_cipher(*step.key, iv, page, step.enc);
        ASSERT_EQ(expected.size(), page.size());
        EXPECT_EQ(wrapped_cipher(*step.key, iv, page, step.enc), expected) << "step " << seed - 20;
        if (step.enc == 1) {
            EXPECT_EQ(wrapped_cipher(*step.key, iv, expected, 0), page);
        }
    }
}

TEST(CodecCrypto, TwoThreadsAndContextsFreedElsewhereMatchOpenSsl) {
    auto work = [](unsigned seed, int* mismatches) {
        const Bytes key = pattern(32, seed);
        const Bytes other = pattern(32, seed + 1);
        for (unsigned i = 0; i < 300; ++i) {
            const Bytes& use = i % 7 == 0 ? other : key;
            const Bytes page = pattern(1008, seed * 1000 + i);
            const Bytes iv = pattern(16, seed * 2000 + i);
            if (wrapped_mac(EVP_sha1(), use, page) != real_mac(EVP_sha1(), use, page) ||
                wrapped_cipher(use, iv, page, static_cast<int>(i % 2)) !=
                    real_cipher(use, iv, page, static_cast<int>(i % 2))) {
                ++*mismatches;
            }
        }
    };
    int first = 0;
    int second = 0;
    std::thread one(work, 100u, &first);
    std::thread two(work, 200u, &second);
    one.join();
    two.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);

    // Made and keyed on a thread that then ends; freed here, and kept here.
    const Bytes key = pattern(32, 300);
    const Bytes page = pattern(1012, 301);
    HMAC_CTX* mac = nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;
    std::thread maker([&] {
        ASSERT_FALSE(wrapped_mac(EVP_sha1(), key, page).empty());
        mac = HMAC_CTX_new();
        ASSERT_EQ(HMAC_Init_ex(mac, key.data(), 32, EVP_sha1(), nullptr), 1);
        cipher = EVP_CIPHER_CTX_new();
        ASSERT_EQ(
            EVP_CipherInit_ex(cipher, EVP_get_cipherbyname("aes-256-cbc"), nullptr, nullptr, nullptr, 0), 1);
    });
    maker.join();
    ASSERT_NE(mac, nullptr);
    ASSERT_NE(cipher, nullptr);
    // A new thread takes over the ended one's share of the books, these two included.
    std::thread([&] {
        const Bytes iv = pattern(16, 302);
        EXPECT_EQ(wrapped_cipher(key, iv, page, 1), real_cipher(key, iv, page, 1));
    }).join();
    HMAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(cipher);
    for (unsigned i = 0; i < 3; ++i) {
        const Bytes iv = pattern(16, 310 + i);
        EXPECT_EQ(wrapped_mac(EVP_sha1(), key, page), real_mac(EVP_sha1(), key, page));
        EXPECT_EQ(wrapped_cipher(key, iv, page, 0), real_cipher(key, iv, page, 0));
    }
}

// Every connection derives its key again from the same passphrase and salt:
// a derivation already made is answered from memory, and only for exactly
// the same inputs.
TEST(CodecCrypto, KeyDerivationsAnsweredFromMemoryMatchOpenSsl) {
    struct Inputs {
        Bytes pass;
        Bytes salt;
        int iter;
        int keylen;
    };
    const Bytes pass = pattern(32, 400);
    const Bytes salt = pattern(16, 401);
    std::vector<Inputs> table = {
        {pass, salt, 1000, 32},
        {pass, pattern(16, 402), 1000, 32},  // another file's salt
        {pattern(32, 403), salt, 1000, 32},  // another key
        {pass, salt, 1001, 32},
        {pass, salt, 1000, 16},
        {pass, salt, 2, 32},  // the codec's cheap second derivation: not kept
        {Bytes(pass.begin(), pass.begin() + 31), salt, 1000, 32},
        {pass, Bytes{}, 1000, 32},
    };
    auto derive = [](auto fn, const Inputs& in) {
        Bytes out(static_cast<std::size_t>(in.keylen));
        const int rv = fn(reinterpret_cast<const char*>(in.pass.data()), static_cast<int>(in.pass.size()),
                          in.salt.data(), static_cast<int>(in.salt.size()), in.iter, in.keylen, out.data());
        return rv == 1 ? out : Bytes{};
    };
    // Twice round: more inputs than are kept, so later ones push out earlier.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            const Bytes real = derive(__real_PKCS5_PBKDF2_HMAC_SHA1, table[i]);
            ASSERT_FALSE(real.empty()) << i;
            EXPECT_EQ(derive(PKCS5_PBKDF2_HMAC_SHA1, table[i]), real)
                << "round " << round << ", inputs " << i;
            EXPECT_EQ(derive(PKCS5_PBKDF2_HMAC_SHA1, table[i]), real)
                << "again: round " << round << ", " << i;
        }
    }
}
