#!/usr/bin/python3
"""Independent model of the approveSign and of forwarded domain keys.

Written from the format descriptions alone, with Debian's python3-ecdsa
(curve arithmetic, RFC 6979 signatures), python3-pycryptodome (Keccak-256)
and python3-cryptography (ECDH, AES-CMAC, AES-GCM). The C++ tests use it two
ways:

  key_format_model.py write
      writes approve_signatures.txt and forwarded_keys.txt into this folder
      (deterministic: fixed keys, ephemeral keys and IVs);
  key_format_model.py decrypt SEED_HEX BASE64
      prints the hex of the plaintext of a forwarded key made for the seed
      (SEED_HEX: the seed's UTF-8 bytes in hex), or exits with status 1;
  key_format_model.py verify PKEY_HEX HASH_HEX SIGN_HEX [HASH_HEX SIGN_HEX ...]
      checks each approveSign of a file hash against the public key (X then
      Y), printing "ok" or "bad: <why>" per pair; exits with status 1 unless
      every pair is ok.
"""
import base64
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from Cryptodome.Hash import keccak
from ecdsa import BadSignatureError, SECP256k1, SigningKey, VerifyingKey, rfc6979
from ecdsa.ellipticcurve import Point

N = SECP256k1.order
G = SECP256k1.generator
CURVE = SECP256k1.curve

# Constants of the ECC ciphertext format.
LABEL = b"cindrel-ecc-aes128gcm"
CMAC_KEY = b"qorv.mint.plaxe\x00"
TOOLKIT_PREFIX = 2
PERSONAL_PREFIX = b"\x19Ethereum Signed Message:\n32"


def keccak256(data):
    return keccak.new(digest_bits=256, data=data).digest()


def b32(i):
    return i.to_bytes(32, "big")


def xy(point):
    return b32(point.x()) + b32(point.y())


def point_of(xy_bytes):
    return Point(CURVE, int.from_bytes(xy_bytes[:32], "big"), int.from_bytes(xy_bytes[32:], "big"), N)


def scalar(tag):
    return int.from_bytes(hashlib.sha256(tag).digest(), "big") % N


# ---- approveSign ---------------------------------------------------------

def approve_sign(d, file_hash):
    """65 bytes r || s || v over the personal-message hash of the hash bytes."""
    digest = keccak256(PERSONAL_PREFIX + keccak256(file_hash))
    sk = SigningKey.from_secret_exponent(d, curve=SECP256k1)
    r, s = sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=lambda r, s, order: (r, s))
    # The nonce again, to learn the parity of R for the recovery id.
    k = rfc6979.generate_k(N, d, hashlib.sha256, digest)
    big_r = k * G
    assert big_r.x() % N == r
    recid = (big_r.y() & 1) | (2 if big_r.x() >= N else 0)
    if s > N // 2:
        s = N - s
        recid ^= 1
    sig = b32(r) + b32(s) + bytes([recid + 27])
    assert sk.get_verifying_key().verify_digest(sig[:64], digest)
    # The recovery id names the signer's key.
    candidates = VerifyingKey.from_public_key_recovery_with_digest(sig[:64], digest, SECP256k1)
    assert candidates[recid].to_string() == xy(d * G)
    return sig


def approve_sign_fault(pub_xy, file_hash, sig):
    """None for a valid low-S approveSign of file_hash whose recovery id names pub_xy, else why not."""
    if len(sig) != 65:
        return "length %d" % len(sig)
    recid = sig[64] - 27
    if recid not in (0, 1, 2, 3):
        return "recovery byte %d" % sig[64]
    if int.from_bytes(sig[32:64], "big") > N // 2:
        return "high s"
    digest = keccak256(PERSONAL_PREFIX + keccak256(file_hash))
    try:
        VerifyingKey.from_string(pub_xy, curve=SECP256k1).verify_digest(sig[:64], digest)
    except BadSignatureError:
        return "signature does not verify"
    candidates = VerifyingKey.from_public_key_recovery_with_digest(sig[:64], digest, SECP256k1)
    if recid >= len(candidates) or candidates[recid].to_string() != pub_xy:
        return "recovery id names another key"
    return None


def high_s_twin(sig):
    """The same signature with s replaced by n - s: mathematically valid, but malleated."""
    r, s, v = sig[:32], int.from_bytes(sig[32:64], "big"), sig[64]
    return r + b32(N - s) + bytes([((v - 27) ^ 1) + 27])


# ---- forwarded keys ------------------------------------------------------

def seed_private_key(seed_text):
    d = int.from_bytes(keccak256(seed_text.strip().encode("utf-8")), "big")
    assert 1 <= d < N
    return d


def aes_key(d, peer_xy):
    shared = d * point_of(peer_xy)
    # Cross-check the shared x with python3-cryptography's own ECDH.
    own = ec.derive_private_key(d, ec.SECP256K1())
    peer = ec.EllipticCurvePublicNumbers(int.from_bytes(peer_xy[:32], "big"), int.from_bytes(peer_xy[32:], "big"),
                                         ec.SECP256K1()).public_key()
    assert own.exchange(ec.ECDH(), peer) == b32(shared.x())
    secret = hashlib.sha256(bytes([2 | (shared.y() & 1)]) + b32(shared.x())).digest()
    k1 = aes_cmac(CMAC_KEY, secret)
    return aes_cmac(k1, b"\x01" + LABEL + b"\x00\x80\x00")


def aes_cmac(key, data):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def additional_data(prefix):
    return LABEL + b"\x00" * 3 + struct.pack("<I", prefix) + b"\x00" * 36


def ecc_encrypt(msg, recipient_xy, eph, iv):
    sealed = AESGCM(aes_key(eph, recipient_xy)).encrypt(iv, msg, additional_data(TOOLKIT_PREFIX))
    ct, tag = sealed[:-16], sealed[-16:]
    return ct + iv + xy(eph * G) + tag


def ecc_decrypt(blob, d):
    n = len(blob) - 92
    if n < 0:
        raise ValueError("short ciphertext")
    ct, iv, eph_xy, tag = blob[:n], blob[n:n + 12], blob[n + 12:n + 76], blob[n + 76:]
    return AESGCM(aes_key(d, eph_xy)).decrypt(iv, ct + tag, additional_data(TOOLKIT_PREFIX))


def forward(plain, seed_text, eph, iv):
    return base64.b64encode(ecc_encrypt(plain, xy(seed_private_key(seed_text) * G), eph, iv)).decode("ascii")


def unforward(text, seed_text):
    return ecc_decrypt(base64.b64decode(text, validate=True), seed_private_key(seed_text))


# ---- fixtures --------------------------------------------------------------

def write(folder):
    with open(os.path.join(folder, "approve_signatures.txt"), "w") as f:
        f.write("# skey pkey file-hash approveSign high-s-twin\n")
        keys = [1, N - 1, scalar(b"domain-owner-1"), scalar(b"domain-owner-2")]
        hashes = [hashlib.sha256(b"report.pdf contents").digest(), hashlib.sha256(b"").digest(),
                  hashlib.sha1(b"short hash").digest(), b"\x7f"]
        for d in keys:
            for h in hashes:
                sig = approve_sign(d, h)
                twin = high_s_twin(sig)
                assert twin != sig
                f.write(" ".join(x.hex() for x in (b32(d), xy(d * G), h, sig, twin)) + "\n")

    with open(os.path.join(folder, "forwarded_keys.txt"), "w") as f:
        f.write("# seed(UTF-8 hex) plaintext(hex, - for none) forwarded-key(Base64)\n")
        rows = [
            ("3f2a9c1e-5b7d-4e0a-9f61-2c8d4b7a1e03" + "D1734567890123", b32(scalar(b"domain key 1"))),
            ("user-7" + "DOM-\u5b89\u5168", b32(scalar(b"domain key 2"))),
            ("alice" + "TMP_D1", b"\x01"),
            ("bob" + "D9", bytes(range(100))),
            ("carol" + "D5", b""),
        ]
        for i, (seed, plain) in enumerate(rows):
            text = forward(plain, seed, scalar(b"forward-eph-%d" % i), hashlib.sha256(b"forward-iv-%d" % i).digest()[:12])
            assert unforward(text, seed) == plain
            f.write(" ".join([seed.encode("utf-8").hex(), plain.hex() or "-", text]) + "\n")


def main(argv):
    if argv[1:] == ["write"]:
        write(os.path.dirname(os.path.abspath(__file__)))
        return 0
    if len(argv) == 4 and argv[1] == "decrypt":
        try:
            plain = unforward(argv[3], bytes.fromhex(argv[2]).decode("utf-8"))
        except Exception as e:  # noqa: BLE001 - any refusal is a failed decryption
            print("refused: %s" % type(e).__name__, file=sys.stderr)
            return 1
        print(plain.hex())
        return 0
    if len(argv) >= 5 and argv[1] == "verify" and len(argv) % 2 == 1:
        pub = bytes.fromhex(argv[2])
        faults = [approve_sign_fault(pub, bytes.fromhex(h), bytes.fromhex(sig)) for h, sig in zip(argv[3::2], argv[4::2])]
        for fault in faults:
            print("ok" if fault is None else "bad: " + fault)
        return 0 if all(f is None for f in faults) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
