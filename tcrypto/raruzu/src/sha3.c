/* Keccak sponge over Keccak-f[1600] (24 rounds), SHA-3 or Keccak padding. */
#include "tcrypto/sha3.h"

#include <stddef.h>
#include <string.h>

/* The context layout is part of the exported interface. */
_Static_assert(offsetof(sha3_context, saved) == 0, "saved first");
_Static_assert(offsetof(sha3_context, s) == 8, "state after saved");
_Static_assert(offsetof(sha3_context, byteIndex) == 208, "byte index after state");
_Static_assert(offsetof(sha3_context, wordIndex) == 212, "word index");
_Static_assert(offsetof(sha3_context, capacityWords) == 216, "capacity words last");

#define SHA3_ROTL64(x, y) (((x) << (y)) | ((x) >> (64 - (y))))

static const uint64_t keccakf_rndc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL,
    0x8000000080008000ULL, 0x000000000000808bULL, 0x0000000080000001ULL,
    0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL,
    0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL,
    0x000000000000800aULL, 0x800000008000000aULL, 0x8000000080008081ULL,
    0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

/* Rotation offsets and lane order of the combined rho and pi steps. */
static const unsigned keccakf_rotc[24] = {1,  3,  6,  10, 15, 21, 28, 36,
                                          45, 55, 2,  14, 27, 41, 56, 8,
                                          25, 43, 62, 18, 39, 61, 20, 44};

static const unsigned keccakf_piln[24] = {10, 7,  11, 17, 18, 3,  5,  16,
                                          8,  21, 24, 4,  15, 23, 19, 13,
                                          12, 2,  20, 14, 22, 9,  6,  1};

static void keccakf(uint64_t s[25])
{
    int i, j, round;
    uint64_t t, bc[5];

    for (round = 0; round < SHA3_KECCAK_ROUNDS; round++) {
        /* theta */
        for (i = 0; i < 5; i++)
            bc[i] = s[i] ^ s[i + 5] ^ s[i + 10] ^ s[i + 15] ^ s[i + 20];
        for (i = 0; i < 5; i++) {
            t = bc[(i + 4) % 5] ^ SHA3_ROTL64(bc[(i + 1) % 5], 1);
            for (j = 0; j < 25; j += 5)
                s[j + i] ^= t;
        }

        /* rho and pi */
        t = s[1];
        for (i = 0; i < 24; i++) {
            j = (int)keccakf_piln[i];
            bc[0] = s[j];
            s[j] = SHA3_ROTL64(t, keccakf_rotc[i]);
            t = bc[0];
        }

        /* chi */
        for (j = 0; j < 25; j += 5) {
            for (i = 0; i < 5; i++)
                bc[i] = s[j + i];
            for (i = 0; i < 5; i++)
                s[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
        }

        /* iota */
        s[0] ^= keccakf_rndc[round];
    }
}

static uint64_t load64_le(const uint8_t *p)
{
    return (uint64_t)p[0] | ((uint64_t)p[1] << 8) | ((uint64_t)p[2] << 16) |
           ((uint64_t)p[3] << 24) | ((uint64_t)p[4] << 32) |
           ((uint64_t)p[5] << 40) | ((uint64_t)p[6] << 48) |
           ((uint64_t)p[7] << 56);
}

static void store64_le(uint8_t *p, uint64_t v)
{
    int i;
    for (i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static void absorb_word(sha3_context *ctx, uint64_t word)
{
    ctx->s[ctx->wordIndex] ^= word;
    if (++ctx->wordIndex ==
        (SHA3_KECCAK_SPONGE_WORDS - SHA3_CW(ctx->capacityWords))) {
        keccakf(ctx->s);
        ctx->wordIndex = 0;
    }
}

int sha3_Init(void *priv, unsigned bitSize)
{
    sha3_context *ctx = (sha3_context *)priv;
    if (bitSize != 256 && bitSize != 384 && bitSize != 512)
        return SHA3_RETURN_BAD_PARAMS;
    memset(ctx, 0, sizeof(*ctx));
    ctx->capacityWords = 2 * bitSize / (8 * sizeof(uint64_t));
    return SHA3_RETURN_OK;
}

void sha3_Init256(void *priv) { sha3_Init(priv, 256); }

void sha3_Init384(void *priv) { sha3_Init(priv, 384); }

void sha3_Init512(void *priv) { sha3_Init(priv, 512); }

unsigned sha3_SetFlags(void *priv, unsigned flags)
{
    sha3_context *ctx = (sha3_context *)priv;
    flags &= SHA3_FLAGS_KECCAK;
    if (flags)
        ctx->capacityWords |= SHA3_USE_KECCAK_FLAG;
    return flags;
}

void sha3_Update(void *priv, void const *bufIn, size_t len)
{
    sha3_context *ctx = (sha3_context *)priv;
    const uint8_t *buf = (const uint8_t *)bufIn;
    /* bytes still needed to complete the pending word */
    size_t old_tail = (8 - ctx->byteIndex) & 7;
    size_t words, tail, i;

    if (len == 0)
        return;

    if (len < old_tail) {
        while (len--)
            ctx->saved |= (uint64_t)(*(buf++)) << ((ctx->byteIndex++) * 8);
        return;
    }

    if (old_tail) {
        len -= old_tail;
        while (old_tail--)
            ctx->saved |= (uint64_t)(*(buf++)) << ((ctx->byteIndex++) * 8);
        absorb_word(ctx, ctx->saved);
        ctx->byteIndex = 0;
        ctx->saved = 0;
    }

    words = len / sizeof(uint64_t);
    tail = len - words * sizeof(uint64_t);

    for (i = 0; i < words; i++, buf += sizeof(uint64_t))
        absorb_word(ctx, load64_le(buf));

    while (tail--)
        ctx->saved |= (uint64_t)(*(buf++)) << ((ctx->byteIndex++) * 8);
}

void const *sha3_Finalize(void *priv)
{
    sha3_context *ctx = (sha3_context *)priv;
    uint64_t domain = (ctx->capacityWords & SHA3_USE_KECCAK_FLAG) ? 0x01 : 0x06;
    uint8_t *out = (uint8_t *)ctx->s;
    int i;

    ctx->s[ctx->wordIndex] ^= ctx->saved ^ (domain << (ctx->byteIndex * 8));
    ctx->s[SHA3_KECCAK_SPONGE_WORDS - SHA3_CW(ctx->capacityWords) - 1] ^=
        0x8000000000000000ULL;
    keccakf(ctx->s);

    /* Lanes as little-endian bytes, whatever the host order. */
    for (i = 0; i < SHA3_KECCAK_SPONGE_WORDS; i++) {
        uint64_t lane = ctx->s[i];
        store64_le(out + 8 * i, lane);
    }
    return out;
}

int sha3_HashBuffer(unsigned bitSize, unsigned flags, const void *in,
                    unsigned inBytes, void *out, unsigned outBytes)
{
    sha3_context ctx;
    const void *digest;
    unsigned digestBytes;

    if (flags > SHA3_FLAGS_KECCAK)
        return SHA3_RETURN_BAD_PARAMS;
    if (sha3_Init(&ctx, bitSize) != SHA3_RETURN_OK)
        return SHA3_RETURN_BAD_PARAMS;
    sha3_SetFlags(&ctx, flags);
    sha3_Update(&ctx, in, inBytes);
    digest = sha3_Finalize(&ctx);

    digestBytes = bitSize / 8;
    if (outBytes > digestBytes)
        outBytes = digestBytes;
    if (outBytes)
        memcpy(out, digest, outBytes);
    return SHA3_RETURN_OK;
}
