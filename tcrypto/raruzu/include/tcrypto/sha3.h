/*
 * Keccak sponge with 256, 384 and 512-bit digests.
 *
 * The context is allocated by the caller and passed as an untyped pointer.
 * By default the FIPS 202 SHA-3 padding (domain byte 0x06) is used;
 * sha3_SetFlags(ctx, SHA3_FLAGS_KECCAK) selects the original Keccak padding
 * (domain byte 0x01), which is what Ethereum-style Keccak-256 needs.
 *
 * These names are exported unmangled by libtcrypto_raruzu alone; the common
 * library links the same build of the sponge but keeps it to itself.
 */
#ifndef TCRYPTO_SHA3_H
#define TCRYPTO_SHA3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TCRYPTO_SHA3_EXPORT __attribute__((visibility("default")))
#else
#define TCRYPTO_SHA3_EXPORT
#endif

#define SHA3_KECCAK_SPONGE_WORDS 25 /* 1600 bits of state in 64-bit lanes */
#define SHA3_KECCAK_ROUNDS 24

/* Bit 31 of capacityWords marks Keccak padding; bits 0..30 hold the count. */
#define SHA3_USE_KECCAK_FLAG 0x80000000u
#define SHA3_CW(x) ((x) & ~SHA3_USE_KECCAK_FLAG)

typedef struct sha3_context_ {
    uint64_t saved;                       /* pending input bytes, little-endian packed */
    uint64_t s[SHA3_KECCAK_SPONGE_WORDS]; /* Keccak-f[1600] state, lane i at s[i] */
    uint32_t byteIndex;                   /* bytes held in saved, 0..7 */
    uint32_t wordIndex;                   /* next lane of the rate to receive a word */
    uint32_t capacityWords;               /* 2 * digest words, plus SHA3_USE_KECCAK_FLAG */
} sha3_context;

enum SHA3_FLAGS { SHA3_FLAGS_NONE = 0, SHA3_FLAGS_KECCAK = 1 };

enum SHA3_RETURN { SHA3_RETURN_OK = 0, SHA3_RETURN_BAD_PARAMS = 1 };

/* bits must be 256, 384 or 512; otherwise the context is untouched and 1 is returned. */
TCRYPTO_SHA3_EXPORT int sha3_Init(void* priv, unsigned bitSize);
TCRYPTO_SHA3_EXPORT void sha3_Init256(void* priv);
TCRYPTO_SHA3_EXPORT void sha3_Init384(void* priv);
TCRYPTO_SHA3_EXPORT void sha3_Init512(void* priv);

/* Bit 0 set selects Keccak padding (never cleared again); returns flags & 1. */
TCRYPTO_SHA3_EXPORT unsigned sha3_SetFlags(void* priv, unsigned flags);

TCRYPTO_SHA3_EXPORT void sha3_Update(void* priv, void const* bufIn, size_t len);

/* Returns the 200 state bytes inside the context; the digest is the first
 * bitSize / 8 of them. The context must be initialised again before reuse. */
TCRYPTO_SHA3_EXPORT void const* sha3_Finalize(void* priv);

/* One-shot hash. Returns 1 (writing nothing) for a bad size or flags > 1;
 * otherwise copies min(outBytes, bitSize / 8) digest bytes and returns 0. */
TCRYPTO_SHA3_EXPORT int sha3_HashBuffer(unsigned bitSize, unsigned flags, const void* in, unsigned inBytes, void* out,
                                        unsigned outBytes);

#ifdef __cplusplus
}
#endif

#endif /* TCRYPTO_SHA3_H */
