// Enciphers the plain-HTTP login in the browser. Logins normally go over HTTPS, where the form
// posts the password itself and none of this runs; where the server lets a login stay on plain
// HTTP (a browser on its own host, or the administrator's choice), the form carries the public
// half of an RSA key of at least 2048 bits, and the text "challenge password" is sent as "auth":
// cut into pieces that fit one block, each padded with RSA-OAEP (SHA-256, MGF1 with SHA-256, no
// label) and raised to the public exponent modulo the modulus, written as blank-separated
// hexadecimal numbers of the modulus's length. The padding's seed is random, so the same
// password never gives the same text and a recorded login tells nothing about a guess.
//
// Plain HTTP pages have no Web Crypto (it needs a secure page), so the hash and the padding are
// written here, with the browser's BigInt for the arithmetic and crypto.getRandomValues, which
// every page has, for the seed.
//
// rsaEncipher and rsaLoginAuth throw an Error on a bad key; rsaSealLoginForm never throws and
// returns false (the form is then not sent) whenever the password cannot be enciphered.
"use strict";

// The smallest modulus taken, in bits: a smaller key would be broken by ordinary tools.
var RSA_MIN_BITS = 2048;
// Bytes of a SHA-256 hash.
var RSA_HASH_BYTES = 32;

var RSA_SHA256_K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

// SHA-256 of a Uint8Array, as a Uint8Array of 32 bytes.
function rsaSha256(bytes) {
  var h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  var length = bytes.length;
  var padded = new Uint8Array(Math.ceil((length + 9) / 64) * 64);
  padded.set(bytes);
  padded[length] = 0x80;
  var view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, Math.floor(length / 0x20000000));
  view.setUint32(padded.length - 4, (length * 8) >>> 0);
  var w = new Uint32Array(64);
  function rotr(x, n) {
    return (x >>> n) | (x << (32 - n));
  }
  for (var block = 0; block < padded.length; block += 64) {
    for (var t = 0; t < 16; ++t) w[t] = view.getUint32(block + 4 * t);
    for (t = 16; t < 64; ++t) {
      var s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >>> 3);
      var s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >>> 10);
      w[t] = (w[t - 16] + s0 + w[t - 7] + s1) >>> 0;
    }
    var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (t = 0; t < 64; ++t) {
      var t1 = (k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                RSA_SHA256_K[t] + w[t]) >>> 0;
      var t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      k = g;
      g = f;
      f = e;
      e = (d + t1) >>> 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) >>> 0;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
  }
  var digest = new Uint8Array(RSA_HASH_BYTES);
  var out = new DataView(digest.buffer);
  for (var i = 0; i < 8; ++i) out.setUint32(4 * i, h[i]);
  return digest;
}

// The mask generation function MGF1 with SHA-256: length bytes from seed.
function rsaMgf1(seed, length) {
  var mask = new Uint8Array(length);
  var input = new Uint8Array(seed.length + 4);
  input.set(seed);
  for (var counter = 0, at = 0; at < length; ++counter, at += RSA_HASH_BYTES) {
    new DataView(input.buffer).setUint32(seed.length, counter);
    var hash = rsaSha256(input);
    mask.set(hash.subarray(0, Math.min(RSA_HASH_BYTES, length - at)), at);
  }
  return mask;
}

function rsaHexToBigInt(hex, what) {
  var text = String(hex).trim();
  if (!/^[0-9a-fA-F]+$/.test(text)) throw new Error("rsa.js: " + what + " is not hexadecimal");
  return BigInt("0x" + text);
}

function rsaModPow(base, exponent, modulus) {
  var result = 1n;
  base %= modulus;
  while (exponent > 0n) {
    if (exponent & 1n) result = (result * base) % modulus;
    exponent >>= 1n;
    base = (base * base) % modulus;
  }
  return result;
}

// One block: message (at most size - 66 bytes) padded to the modulus's size in bytes with the
// 32-byte seed, as RSA-OAEP encodes it.
function rsaOaepEncode(message, size, seed) {
  var db = new Uint8Array(size - RSA_HASH_BYTES - 1);
  db.set(rsaSha256(new Uint8Array(0)));  // the hash of the empty label
  db[db.length - message.length - 1] = 1;
  db.set(message, db.length - message.length);
  var dbMask = rsaMgf1(seed, db.length);
  for (var i = 0; i < db.length; ++i) db[i] ^= dbMask[i];
  var seedMask = rsaMgf1(db, RSA_HASH_BYTES);
  var encoded = new Uint8Array(size);
  for (i = 0; i < RSA_HASH_BYTES; ++i) encoded[1 + i] = seed[i] ^ seedMask[i];
  encoded.set(db, 1 + RSA_HASH_BYTES);
  return encoded;
}

// The "auth" text of any text, enciphered as its UTF-8 bytes.
function rsaEncipher(text, exponentHex, modulusHex) {
  var exponent = rsaHexToBigInt(exponentHex, "exponent");
  var modulus = rsaHexToBigInt(modulusHex, "modulus");
  if (modulus < 1n << BigInt(RSA_MIN_BITS - 1)) throw new Error("rsa.js: modulus too small");
  if (exponent < 3n || exponent % 2n === 0n) throw new Error("rsa.js: unusable exponent");
  var digits = modulus.toString(16).length;
  var size = Math.ceil(digits / 2);
  var room = size - 2 * RSA_HASH_BYTES - 2;
  var bytes = new TextEncoder().encode(String(text));
  var blocks = [];
  for (var start = 0; start < bytes.length; start += room) {
    var seed = crypto.getRandomValues(new Uint8Array(RSA_HASH_BYTES));
    var encoded = rsaOaepEncode(bytes.subarray(start, start + room), size, seed);
    var value = 0n;
    for (var i = 0; i < encoded.length; ++i) value = (value << 8n) | BigInt(encoded[i]);
    blocks.push(rsaModPow(value, exponent, modulus).toString(16).padStart(2 * size, "0"));
  }
  return blocks.join(" ");
}

// The login's "auth" text: the challenge the page was given, one blank, the password.
function rsaLoginAuth(challenge, password, exponentHex, modulusHex) {
  return rsaEncipher(String(challenge).trim() + " " + password, exponentHex, modulusHex);
}

// For a form's onsubmit: when the form carries the login key ("pk_key", "pk_mod" and the
// challenge "pk_data"), fills "auth" from "password" and empties "password", so that plain HTTP
// never carries the password itself. A form without "pk_key" (HTTPS) is left as it is. Returns
// false, showing failureText when given, when the password cannot be enciphered.
function rsaSealLoginForm(form, failureText) {
  function field(name) {
    return form.elements.namedItem(name);
  }
  var key = field("pk_key");
  if (!key || key.value === "") return true;
  var password = field("password");
  try {
    var mod = field("pk_mod");
    var challenge = field("pk_data");
    var auth = field("auth");
    if (!mod || !challenge || challenge.value.trim() === "" || !password || !auth)
      throw new Error("rsa.js: the form lacks a login field");
    auth.value = rsaLoginAuth(challenge.value, password.value, key.value, mod.value);
    password.value = "";
    return true;
  } catch (error) {
    if (password) password.value = "";
    if (window.console) console.error(error);
    if (failureText) window.alert(failureText);
    return false;
  }
}
