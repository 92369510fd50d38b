// The publisher's Ed25519 keys: making a new private key (keygen), reading
// one to sign with, and the public half in the form the launcher's
// KESTRILO_TRUSTED_KEYS build setting takes.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace kestrilo::release {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Generates a new key and writes it to `path` as PEM, mode 0600, flushed to
// stable storage before it has that name: whole or not at all. Never replaces
// anything, also not a file that appears at `path` while it works: then it
// fails with "<path> exists; keygen never replaces a key: choose another
// name" and leaves nothing behind. Returns the public key's text.
Result<std::string> GenerateKeyFile(const std::string& path);

// The private key in the PEM file at `path`; "signing key <path> is not an
// Ed25519 private key in PEM", or the read error, when it cannot be used.
Result<Pkey> LoadSigningKey(const std::string& path);

// The public half of `key`: standard base64, with padding, of its 32 raw bytes.
Result<std::string> PublicKeyText(EVP_PKEY* key);

}  // namespace kestrilo::release
