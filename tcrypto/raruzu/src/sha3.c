/* Keccak sponge over Keccak-f[1600] (24 rounds), SHA-3 or Keccak padding. */
#include "tcrypto/sha3.h"

#include <stddef.h>
#include <string.h>

/* The context layout is part of the exported interface. */
_Static_assert(offsetof(sha3_context, saved) == 0, "saved first");
/* The offsets fix the sizes too: (208 - 8) / 8 = 25 lanes of 64 bits, followed by 4-byte indexes.
   Reordering or resizing a field stops the build here. */
_Static_assert(offsetof(sha3_context, s) == 8, "state after saved");
_Static_assert(offsetof(sha3_context, byteIndex) == 208, "byte index after state");
_Static_assert(offsetof(sha3_context, wordIndex) == 212, "word index");
_Static_assert(offsetof(sha3_context, capacityWords) == 216, "capacity words last");

/* Valid for y from 1 to 63 only, because y = 0 would shift by 64, which C leaves undefined. Lane 0
   has offset 0 and is therefore used below without the macro. Both arguments are expanded twice,
   so they must have no side effects. */
#define ROTL64(x, y) (((x) << (y)) | ((x) >> (64 - (y))))

/* Iota constants, one per round. Each loop pass in keccakf uses two, at round and round + 1, so
   the round count must be even and at most 24. */
static const uint64_t keccakf_rndc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

/*
 * Keccak-f[1600] with the rounds written out lane by lane, two rounds per
 * loop pass (state a -> e -> a), so the 25 lanes stay in registers. Each
 * round is theta, rho and pi folded into the loads of chi's inputs, chi, and
 * iota on lane 0. The lane at x + 5y is rotated by the FIPS 202 offset of
 * (x, y) and moved to (y, 2x + 3y).
 */
static void keccakf(uint64_t s[25]) {
    /* Each round reads one array and writes the other, so no lane is overwritten while chi or a
       later row still needs its old value. */
    uint64_t a[25], e[25];
    uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
    int round;

    memcpy(a, s, sizeof(a));
    for (round = 0; round < SHA3_KECCAK_ROUNDS; round += 2) {
        /* Theta: c0 to c4 are the parities of the five columns, and each d combines the column to
           the left with the column to the right rotated by one. The d values are then XORed into
           the lanes as they are loaded. */
        c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
        c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
        c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
        c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
        c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
        d0 = c4 ^ ROTL64(c1, 1);
        d1 = c0 ^ ROTL64(c2, 1);
        d2 = c1 ^ ROTL64(c3, 1);
        d3 = c2 ^ ROTL64(c4, 1);
        d4 = c3 ^ ROTL64(c0, 1);
        b0 = (a[0] ^ d0);
        /* Example of the combined rho and pi step: lane 6 is (1, 1), has offset 44 and moves to
           (1, 2 + 3 mod 5) = (1, 0), which is lane 1, hence b1 of the first output row. */
        b1 = ROTL64((a[6] ^ d1), 44);
        b2 = ROTL64((a[12] ^ d2), 43);
        b3 = ROTL64((a[18] ^ d3), 21);
        b4 = ROTL64((a[24] ^ d4), 14);
        /* Chi works on a whole row, so all five b values must be loaded before the first output of
           that row is written. Iota touches lane 0 alone. */
        e[0] = b0 ^ (~b1 & b2) ^ keccakf_rndc[round];
        e[1] = b1 ^ (~b2 & b3);
        e[2] = b2 ^ (~b3 & b4);
        e[3] = b3 ^ (~b4 & b0);
        e[4] = b4 ^ (~b0 & b1);
        b0 = ROTL64((a[3] ^ d3), 28);
        b1 = ROTL64((a[9] ^ d4), 20);
        b2 = ROTL64((a[10] ^ d0), 3);
        b3 = ROTL64((a[16] ^ d1), 45);
        b4 = ROTL64((a[22] ^ d2), 61);
        e[5] = b0 ^ (~b1 & b2);
        e[6] = b1 ^ (~b2 & b3);
        e[7] = b2 ^ (~b3 & b4);
        e[8] = b3 ^ (~b4 & b0);
        e[9] = b4 ^ (~b0 & b1);
        b0 = ROTL64((a[1] ^ d1), 1);
        b1 = ROTL64((a[7] ^ d2), 6);
        b2 = ROTL64((a[13] ^ d3), 25);
        b3 = ROTL64((a[19] ^ d4), 8);
        b4 = ROTL64((a[20] ^ d0), 18);
        e[10] = b0 ^ (~b1 & b2);
        e[11] = b1 ^ (~b2 & b3);
        e[12] = b2 ^ (~b3 & b4);
        e[13] = b3 ^ (~b4 & b0);
        e[14] = b4 ^ (~b0 & b1);
        b0 = ROTL64((a[4] ^ d4), 27);
        b1 = ROTL64((a[5] ^ d0), 36);
        b2 = ROTL64((a[11] ^ d1), 10);
        b3 = ROTL64((a[17] ^ d2), 15);
        b4 = ROTL64((a[23] ^ d3), 56);
        e[15] = b0 ^ (~b1 & b2);
        e[16] = b1 ^ (~b2 & b3);
        e[17] = b2 ^ (~b3 & b4);
        e[18] = b3 ^ (~b4 & b0);
        e[19] = b4 ^ (~b0 & b1);
        b0 = ROTL64((a[2] ^ d2), 62);
        b1 = ROTL64((a[8] ^ d3), 55);
        b2 = ROTL64((a[14] ^ d4), 39);
        b3 = ROTL64((a[15] ^ d0), 41);
        b4 = ROTL64((a[21] ^ d1), 2);
        e[20] = b0 ^ (~b1 & b2);
        e[21] = b1 ^ (~b2 & b3);
        e[22] = b2 ^ (~b3 & b4);
        e[23] = b3 ^ (~b4 & b0);
        e[24] = b4 ^ (~b0 & b1);
        /* Second round of the pass: the same steps with e as input and a as output, so the state
           is back in a when the loop tests its condition. */
        c0 = e[0] ^ e[5] ^ e[10] ^ e[15] ^ e[20];
        c1 = e[1] ^ e[6] ^ e[11] ^ e[16] ^ e[21];
        c2 = e[2] ^ e[7] ^ e[12] ^ e[17] ^ e[22];
        c3 = e[3] ^ e[8] ^ e[13] ^ e[18] ^ e[23];
        c4 = e[4] ^ e[9] ^ e[14] ^ e[19] ^ e[24];
        d0 = c4 ^ ROTL64(c1, 1);
        d1 = c0 ^ ROTL64(c2, 1);
        d2 = c1 ^ ROTL64(c3, 1);
        d3 = c2 ^ ROTL64(c4, 1);
        d4 = c3 ^ ROTL64(c0, 1);
        b0 = (e[0] ^ d0);
        b1 = ROTL64((e[6] ^ d1), 44);
        b2 = ROTL64((e[12] ^ d2), 43);
        b3 = ROTL64((e[18] ^ d3), 21);
        b4 = ROTL64((e[24] ^ d4), 14);
        /* Uses the odd-numbered constant, because round advances by two. */
        a[0] = b0 ^ (~b1 & b2) ^ keccakf_rndc[round + 1];
        a[1] = b1 ^ (~b2 & b3);
        a[2] = b2 ^ (~b3 & b4);
        a[3] = b3 ^ (~b4 & b0);
        a[4] = b4 ^ (~b0 & b1);
        b0 = ROTL64((e[3] ^ d3), 28);
        b1 = ROTL64((e[9] ^ d4), 20);
        b2 = ROTL64((e[10] ^ d0), 3);
        b3 = ROTL64((e[16] ^ d1), 45);
        b4 = ROTL64((e[22] ^ d2), 61);
        a[5] = b0 ^ (~b1 & b2);
        a[6] = b1 ^ (~b2 & b3);
        a[7] = b2 ^ (~b3 & b4);
        a[8] = b3 ^ (~b4 & b0);
        a[9] = b4 ^ (~b0 & b1);
        b0 = ROTL64((e[1] ^ d1), 1);
        b1 = ROTL64((e[7] ^ d2), 6);
        b2 = ROTL64((e[13] ^ d3), 25);
        b3 = ROTL64((e[19] ^ d4), 8);
        b4 = ROTL64((e[20] ^ d0), 18);
        a[10] = b0 ^ (~b1 & b2);
        a[11] = b1 ^ (~b2 & b3);
        a[12] = b2 ^ (~b3 & b4);
        a[13] = b3 ^ (~b4 & b0);
        a[14] = b4 ^ (~b0 & b1);
        b0 = ROTL64((e[4] ^ d4), 27);
        b1 = ROTL64((e[5] ^ d0), 36);
        b2 = ROTL64((e[11] ^ d1), 10);
        b3 = ROTL64((e[17] ^ d2), 15);
        b4 = ROTL64((e[23] ^ d3), 56);
        a[15] = b0 ^ (~b1 & b2);
        a[16] = b1 ^ (~b2 & b3);
        a[17] = b2 ^ (~b3 & b4);
        a[18] = b3 ^ (~b4 & b0);
        a[19] = b4 ^ (~b0 & b1);
        b0 = ROTL64((e[2] ^ d2), 62);
        b1 = ROTL64((e[8] ^ d3), 55);
        b2 = ROTL64((e[14] ^ d4), 39);
        b3 = ROTL64((e[15] ^ d0), 41);
        b4 = ROTL64((e[21] ^ d1), 2);
        a[20] = b0 ^ (~b1 & b2);
        a[21] = b1 ^ (~b2 & b3);
        a[22] = b2 ^ (~b3 & b4);
        a[23] = b3 ^ (~b4 & b0);
        a[24] = b4 ^ (~b0 & b1);
    }
    memcpy(s, a, sizeof(a));
}

/* Assembled byte by byte, so p needs no alignment and the result does not depend on host byte
   order. Both matter in sha3_Update, where buf can point anywhere in the caller's data. */
static uint64_t load64_le(const uint8_t* p) {
    return (uint64_t)p[0] | ((uint64_t)p[1] << 8) | ((uint64_t)p[2] << 16) | ((uint64_t)p[3] << 24) |
           ((uint64_t)p[4] << 32) | ((uint64_t)p[5] << 40) | ((uint64_t)p[6] << 48) | ((uint64_t)p[7] << 56);
}

static void store64_le(uint8_t* p, uint64_t v) {
    int i;
    for (i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

/* XORs one word into the rate part of the state and permutes once that part is full. For 256 bits
   the rate is 25 - 8 = 17 words, or 136 bytes. wordIndex is thus below the rate on return, which
   sha3_Finalize relies on when it places the padding. */
static void absorb_word(sha3_context* ctx, uint64_t word) {
    ctx->s[ctx->wordIndex] ^= word;
    if (++ctx->wordIndex == (SHA3_KECCAK_SPONGE_WORDS - SHA3_CW(ctx->capacityWords))) {
        keccakf(ctx->s);
        ctx->wordIndex = 0;
    }
}

/* A bad size returns before the context is touched. Otherwise everything is zeroed, so this must
   come before sha3_SetFlags and sha3_Update. */
int sha3_Init(void* priv, unsigned bitSize) {
    sha3_context* ctx = (sha3_context*)priv;
    if (bitSize != 256 && bitSize != 384 && bitSize != 512) return SHA3_RETURN_BAD_PARAMS;
    memset(ctx, 0, sizeof(*ctx));
    /* The capacity is twice the digest length, counted in 64-bit words: 256 gives 8, 384 gives 12
       and 512 gives 16. */
    ctx->capacityWords = 2 * bitSize / (8 * sizeof(uint64_t));
    return SHA3_RETURN_OK;
}

/* The result can be ignored here and in the two functions below, because their fixed sizes are all
   accepted. */
void sha3_Init256(void* priv) { sha3_Init(priv, 256); }

void sha3_Init384(void* priv) { sha3_Init(priv, 384); }

void sha3_Init512(void* priv) { sha3_Init(priv, 512); }

/* Keeps the Keccak bit, drops any other and returns what was accepted. The bit is stored inside
   capacityWords, which is why readers of the capacity go through SHA3_CW. It affects only the
   padding, so it has to be set before sha3_Finalize; passing 0 does not clear it. */
unsigned sha3_SetFlags(void* priv, unsigned flags) {
    sha3_context* ctx = (sha3_context*)priv;
    flags &= SHA3_FLAGS_KECCAK;
    if (flags) ctx->capacityWords |= SHA3_USE_KECCAK_FLAG;
    return flags;
}

/* Accepts input in pieces of any length, with the same digest as one call over the joined data.
   Bytes that do not fill a word wait in saved, with byteIndex counting them. With 3 bytes pending,
   a 10-byte call uses 5 to complete the word, absorbs it and leaves 5 pending. */
void sha3_Update(void* priv, void const* bufIn, size_t len) {
    sha3_context* ctx = (sha3_context*)priv;
    const uint8_t* buf = (const uint8_t*)bufIn;
    /* bytes still needed to complete the pending word */
    size_t old_tail = (8 - ctx->byteIndex) & 7;
    size_t words, tail, i;

    if (len == 0) return;

    /* Not enough to complete the word: with 2 bytes pending, 3 more land at shifts 16, 24 and 32,
       and byteIndex becomes 5. */
    if (len < old_tail) {
        while (len--) ctx->saved |= (uint64_t)(*(buf++)) << ((ctx->byteIndex++) * 8);
        return;
    }

    if (old_tail) {
        len -= old_tail;
        while (old_tail--) ctx->saved |= (uint64_t)(*(buf++)) << ((ctx->byteIndex++) * 8);
        absorb_word(ctx, ctx->saved);
        /* Both fields must be cleared, since the tail loop at the end ORs new bytes into saved
           starting from byteIndex. */
        ctx->byteIndex = 0;
        ctx->saved = 0;
    }

    words = len / sizeof(uint64_t);
    tail = len - words * sizeof(uint64_t);

    for (i = 0; i < words; i++, buf += sizeof(uint64_t)) absorb_word(ctx, load64_le(buf));

    while (tail--) ctx->saved |= (uint64_t)(*(buf++)) << ((ctx->byteIndex++) * 8);
}

/* Pads, runs the last permutation and returns a pointer to the digest inside the context, so the
   bytes must be copied before the context is reused or goes out of scope. */
void const* sha3_Finalize(void* priv) {
    sha3_context* ctx = (sha3_context*)priv;
    uint64_t domain = (ctx->capacityWords & SHA3_USE_KECCAK_FLAG) ? 0x01 : 0x06;
    uint8_t* out = (uint8_t*)ctx->s;
    int i;

    /* The domain byte goes right after the last message byte. At most 7 bytes are pending, so the
       shift is at most 56 and the byte fits in this word. */
    ctx->s[ctx->wordIndex] ^= ctx->saved ^ (domain << (ctx->byteIndex * 8));
    /* The closing pad bit is the top bit of the last rate word. XOR lets it share a byte with the
       domain value: if only one byte of the block is free, that byte becomes 0x06 ^ 0x80 = 0x86. */
    ctx->s[SHA3_KECCAK_SPONGE_WORDS - SHA3_CW(ctx->capacityWords) - 1] ^= 0x8000000000000000ULL;
    keccakf(ctx->s);

    /* Lanes as little-endian bytes, whatever the host order. */
    for (i = 0; i < SHA3_KECCAK_SPONGE_WORDS; i++) {
        /* out aliases the state, so the lane is read in full before its bytes are overwritten. */
        uint64_t lane = ctx->s[i];
        store64_le(out + 8 * i, lane);
    }
    return out;
}

/* One-shot form of Init, SetFlags, Update and Finalize. The digest lives in the local context and
   is copied out before returning. */
int sha3_HashBuffer(unsigned bitSize, unsigned flags, const void* in, unsigned inBytes, void* out, unsigned outBytes) {
    sha3_context ctx;
    const void* digest;
    unsigned digestBytes;

    if (flags > SHA3_FLAGS_KECCAK) return SHA3_RETURN_BAD_PARAMS;
    if (sha3_Init(&ctx, bitSize) != SHA3_RETURN_OK) return SHA3_RETURN_BAD_PARAMS;
    sha3_SetFlags(&ctx, flags);
    sha3_Update(&ctx, in, inBytes);
    digest = sha3_Finalize(&ctx);

    digestBytes = bitSize / 8;
    /* A shorter buffer gets a truncated digest and a longer one is filled only up to the digest:
       for 256 bits, asking for 20 bytes gives the first 20 and asking for 40 writes 32. */
    if (outBytes > digestBytes) outBytes = digestBytes;
    if (outBytes) memcpy(out, digest, outBytes);
    return SHA3_RETURN_OK;
}
