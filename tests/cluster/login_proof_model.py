#!/usr/bin/env python3
"""Independent model of the cluster login proof, kept to recompute the vectors pinned in
control_protocol_test.cpp. It shares no code with the C++ it checks: Python's own big integers
do the RSA step, hashlib the MD5, and the openssl command line the triple DES.

    login line = "TCLIENT " + Base64(TripleDES_phrase(length32be + md5hex(challenge + secret)))
    phrase     = concatenation of the number texts of RSA(secret) under the built-in key

Usage: login_proof_model.py CHALLENGE SECRET   (both taken as Latin-1 bytes)
"""
import base64
import hashlib
import subprocess
import sys

# The built-in cluster login key text and its block exponent (src/bigint/builtin_keys.cpp).
CLUSTER_LOGIN_KEY = "NzvFcZrAtEpFCcJUBrWTTxaOuFqFfYZfCmLhCVzZMDfKCF"
BLOCK_EXPONENT = 6

# The 64-bit string hash that keys the pass-phrase cipher (src/kel/hash.cpp constants).
HASH_POLY = 0x00C96C5795D7870F
HASH_START = 0x6A09E667F3BCC908
MASK64 = (1 << 64) - 1


def digit_value(c):
    """Number texts are base 52, least significant digit first: A-Z are 0-25, a-z 26-51."""
    return ord(c) - ord("A") if c <= "Z" else ord(c) - ord("a") + 26


def digit_char(d):
    return chr(ord("A") + d) if d < 26 else chr(ord("a") + d - 26)


def from_number_text(text):
    return sum(digit_value(c) * 52**i for i, c in enumerate(text))


def to_number_text(n):
    out = ""
    while n:
        n, d = divmod(n, 52)
        out += digit_char(d)
    return out


def split_key_text(text):
    """Exponent and modulus texts interleaved letter by letter; '=' fills the shorter one."""
    parts = ["", ""]
    for i, c in enumerate(text):
        if c != "=":
            parts[i % 2] += c
    return from_number_text(parts[0]), from_number_text(parts[1])


def rsa_number_texts(data):
    exponent, modulus = split_key_text(CLUSTER_LOGIN_KEY)
    chunk = (1 << BLOCK_EXPONENT) // 4 - 1
    texts = []
    for pos in range(0, len(data), chunk):
        m = int.from_bytes(data[pos:pos + chunk], "little")
        texts.append(to_number_text(pow(m, exponent, modulus)))
    return texts


def hash64(data):
    table = []
    for i in range(256):
        value = 0
        for bit in range(8):
            if i & (1 << bit):
                value ^= (HASH_POLY << bit) & MASK64
        table.append(value)
    h = HASH_START
    for b in data:
        signed = (b - 256 if b >= 128 else b) & MASK64  # bytes widen as signed chars
        h = (signed ^ table[h >> 56] ^ (h << 8)) & MASK64
    return h.to_bytes(8, "big")


def des_keys(phrase):
    """One key up to 12 bytes, two (K1 K2 K1) up to 20, else three; parts as the cipher cuts."""
    n = len(phrase)
    if n <= 12:
        return [hash64(phrase)]
    if n <= 20:
        k1, k2 = hash64(phrase[:n // 2]), hash64(phrase[n // 2:])
        return [k1, k2, k1]
    return [hash64(phrase[:n // 3]), hash64(phrase[n // 3:n // 3 + n // 3]),
            hash64(phrase[2 * n // 3:])]


def des_encrypt(keys, payload):
    if len(keys) == 1:
        cipher = ["-des-ecb", "-provider", "legacy", "-provider", "default"]
        key = keys[0]
    else:
        cipher = ["-des-ede3"]
        key = b"".join(keys)
    result = subprocess.run(["openssl", "enc", *cipher, "-nopad", "-K", key.hex()],
                            input=payload, capture_output=True, check=True)
    return result.stdout


def login_line(challenge, secret):
    phrase = "".join(rsa_number_texts(secret)).encode("ascii")
    digest = hashlib.md5(challenge + secret).hexdigest().encode("ascii")
    payload = len(digest).to_bytes(4, "big") + digest
    payload += b"\0" * (-len(payload) % 8)
    response = base64.b64encode(des_encrypt(des_keys(phrase), payload)).decode("ascii")
    return "TCLIENT " + response


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(login_line(sys.argv[1].encode("latin-1"), sys.argv[2].encode("latin-1")))
