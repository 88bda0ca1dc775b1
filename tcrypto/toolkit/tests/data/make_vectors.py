#!/usr/bin/python3
"""Writes the reference files the toolkit and primitive tests compare against.

Independent of the C++ code: textbook secp256k1 arithmetic, RFC 6979 nonces
with HMAC-SHA256, and Debian's python3-pycryptodome for Keccak-256, AES-CMAC
and AES-GCM. Run with /usr/bin/python3 from this folder; the output is
deterministic.
"""
import hashlib
import hmac
import struct

from Cryptodome.Cipher import AES
from Cryptodome.Hash import CMAC, keccak

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)

LABEL = b"cindrel-ecc-aes128gcm"
CMAC_KEY = b"qorv.mint.plaxe\x00"
SEAL_SEED = b"CDRCSEAL"
CHUNK = 65536


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def mul(k, pt):
    out = None
    while k:
        if k & 1:
            out = add(out, pt)
        pt = add(pt, pt)
        k >>= 1
    return out


def b32(i):
    return i.to_bytes(32, "big")


def pub(d):
    q = mul(d, G)
    return b32(q[0]) + b32(q[1])


def keccak256(data):
    return keccak.new(digest_bits=256, data=data).digest()


def rfc6979_k(d, h):
    x = b32(d)
    h1 = b32(int.from_bytes(h, "big") % N)
    v = b"\x01" * 32
    k = b"\x00" * 32
    k = hmac.new(k, v + b"\x00" + x + h1, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + x + h1, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        t = int.from_bytes(v, "big")
        if 1 <= t < N:
            return t
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def sign(d, h):
    k = rfc6979_k(d, h)
    r_pt = mul(k, G)
    r = r_pt[0] % N
    s = pow(k, -1, N) * (int.from_bytes(h, "big") + r * d) % N
    recid = (r_pt[1] & 1) | (2 if r_pt[0] >= N else 0)
    if s > N // 2:
        s = N - s
        recid ^= 1
    return b32(r) + b32(s) + bytes([recid + 27])


def personal_hash(msg):
    return keccak256(b"\x19Ethereum Signed Message:\n32" + keccak256(msg))


def cmac(key, msg):
    return CMAC.new(key, msg=msg, ciphermod=AES).digest()


def derive(secret):
    k1 = cmac(CMAC_KEY, secret)
    return cmac(k1, b"\x01" + LABEL + b"\x00\x80\x00")


def shared_key(d, peer_xy):
    q = (int.from_bytes(peer_xy[:32], "big"), int.from_bytes(peer_xy[32:], "big"))
    s = mul(d, q)
    compressed = bytes([2 | (s[1] & 1)]) + b32(s[0])
    return derive(hashlib.sha256(compressed).digest())


def aad(prefix):
    return LABEL + b"\x00" * 3 + struct.pack("<I", prefix) + b"\x00" * 36


def ecc_encrypt(msg, recipient_xy, prefix, eph, iv):
    key = shared_key(eph, recipient_xy)
    c = AES.new(key, AES.MODE_GCM, nonce=iv, mac_len=16)
    c.update(aad(prefix))
    ct, tag = c.encrypt_and_digest(msg)
    return ct + iv + pub(eph) + tag


def scalar(tag):
    return int.from_bytes(hashlib.sha256(tag).digest(), "big") % N


def main():
    # Curve arithmetic self-check: the generator point times 2 from SEC 2 tables.
    assert pub(2)[:32].hex() == "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"

    with open("secp256k1_signatures.txt", "w") as f:
        f.write("# skey pkey digest signature (RFC 6979 nonce, low s, v = recid + 27)\n")
        keys = [1, 2, N - 1, scalar(b"alice"), scalar(b"bob"), scalar(b"carol")]
        digests = [hashlib.sha256(b"Satoshi Nakamoto").digest(), keccak256(b""), b"\xff" * 32,
                   keccak256(b"approve"), hashlib.sha256(b"abc").digest()]
        for d in keys:
            for h in digests:
                f.write(" ".join(x.hex() for x in (b32(d), pub(d), h, sign(d, h))) + "\n")

    with open("personal_signatures.txt", "w") as f:
        f.write("# skey pkey message(hex) personal-hash signature\n")
        msgs = [b"", b"hello", bytes(range(256)), b"approve:instance-42"]
        for d in (scalar(b"alice"), scalar(b"dave")):
            for m in msgs:
                h = personal_hash(m)
                f.write(" ".join([b32(d).hex(), pub(d).hex(), m.hex() or "-", h.hex(), sign(d, h).hex()]) + "\n")

    with open("ecc_ciphertexts.txt", "w") as f:
        f.write("# recipient-skey prefix plaintext(hex) ciphertext(hex)\n")
        d = scalar(b"recipient")
        for i, (m, prefix) in enumerate([(b"", 2), (b"x", 2), (bytes(range(100)), 2), (b"prefix three", 3),
                                        (bytes(i % 251 for i in range(1000)), 2)]):
            eph = scalar(b"ephemeral-%d" % i)
            iv = hashlib.sha256(b"iv-%d" % i).digest()[:12]
            f.write(" ".join([b32(d).hex(), str(prefix), m.hex() or "-",
                              ecc_encrypt(m, pub(d), prefix, eph, iv).hex()]) + "\n")

    with open("ecdh_keys.txt", "w") as f:
        f.write("# skey peer-pkey shared-aes-key\n")
        for a, b in [(scalar(b"a1"), scalar(b"b1")), (1, scalar(b"b2")), (scalar(b"a3"), N - 1)]:
            f.write(" ".join([b32(a).hex(), pub(b).hex(), shared_key(a, pub(b)).hex()]) + "\n")

    # A sealed file of two records (65536 + 7 plaintext bytes, byte i = i % 251)
    # for the recipient above, and its data-hash chain.
    d = scalar(b"recipient")
    plain = bytes(i % 251 for i in range(CHUNK + 7))
    out = b""
    h = keccak256(SEAL_SEED)
    for j in range(0, len(plain), CHUNK):
        chunk = plain[j:j + CHUNK]
        body = ecc_encrypt(chunk, pub(d), 2, scalar(b"seal-eph-%d" % j), hashlib.sha256(b"seal-iv-%d" % j).digest()[:12])
        out += struct.pack("<Q", len(body)) + body
        h = keccak256(h + chunk)
    with open("sealed_two_records.bin", "wb") as f:
        f.write(out)
    with open("sealed_two_records.txt", "w") as f:
        f.write("# recipient-skey plaintext-size data-hash empty-file-data-hash\n")
        f.write(" ".join([b32(d).hex(), str(len(plain)), h.hex(), keccak256(SEAL_SEED).hex()]) + "\n")


if __name__ == "__main__":
    main()
