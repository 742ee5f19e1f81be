// Enciphers the plain-HTTP login in the browser: the text "challenge password" is cut into
// blocks, each raised to the server's public exponent modulo its modulus, and written as
// blank-separated hexadecimal numbers, the "auth" field that the server deciphers with its
// private key. Over HTTPS the form posts the password itself and none of this runs.
//
// The server reads a block as a number whose first byte is the least significant and keeps
// blocks of 15 bytes; both are fixed by its decipher, so they are fixed here too. There is no
// padding and no randomness: the same key and text always give the same "auth" text.
//
// rsaEncipher and rsaLoginAuth throw an Error on a bad key; rsaSealLoginForm never throws and
// returns false (the form is then not sent) whenever the password cannot be enciphered.
"use strict";

// Bytes per block: the server deciphers with blocks of 2^6 bits, of which 2^6 / 4 - 1 bytes
// carry text.
var RSA_BLOCK_BYTES = 15;

function rsaHexToBigInt(hex, what) {
  var text = String(hex).trim();
  if (!/^[0-9a-fA-F]+$/.test(text)) throw new Error("rsa.js: " + what + " is not hexadecimal");
  return BigInt("0x" + text);
}

// Lower-case digits in whole bytes, the form the server writes its own numbers in.
function rsaBigIntToHex(value) {
  var hex = value.toString(16);
  return hex.length % 2 ? "0" + hex : hex;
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

// The "auth" text of any text, enciphered as its UTF-8 bytes.
function rsaEncipher(text, exponentHex, modulusHex) {
  var exponent = rsaHexToBigInt(exponentHex, "exponent");
  var modulus = rsaHexToBigInt(modulusHex, "modulus");
  // A block must stay below the modulus to come back whole; the server's keys are far larger.
  if (modulus <= 1n << BigInt(8 * RSA_BLOCK_BYTES)) throw new Error("rsa.js: modulus too small");
  var bytes = new TextEncoder().encode(String(text));
  var blocks = [];
  for (var start = 0; start < bytes.length; start += RSA_BLOCK_BYTES) {
    var end = Math.min(start + RSA_BLOCK_BYTES, bytes.length);
    var value = 0n;
    for (var i = end - 1; i >= start; --i) value = (value << 8n) | BigInt(bytes[i]);
    blocks.push(rsaBigIntToHex(rsaModPow(value, exponent, modulus)));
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
