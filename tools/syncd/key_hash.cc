// Workspace keys as salted hashes.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "tools/syncd/record_store.h"

namespace tarvo::syncd {

namespace {

// Turns a workspace key into a salted SHA-256 and checks a key against one. Both directions go
// through the same digest of salt, colon and key, where the salt is the 32-character hexadecimal
// text and not its 16 bytes.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string digest(const std::string& salt, const std::string& key) {
  std::string data = salt + ":" + key;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // Wipes the joined copy of the key before its memory is freed.
  OPENSSL_cleanse(data.data(), data.size());
  return hex(md, sizeof md);
}

}  // namespace

KeyHash HashWorkspaceKey(const std::string& key) {
  unsigned char salt[16];
  RAND_bytes(salt, sizeof salt);
  KeyHash h;
  h.salt = hex(salt, sizeof salt);
  h.hash = digest(h.salt, key);
  return h;
}

bool KeyMatches(const KeyHash& stored, const std::string& key) {
  std::string got = digest(stored.salt, key);
  // CRYPTO_memcmp reads the same length from both sides, so the sizes are compared first.
  return got.size() == stored.hash.size() &&
         CRYPTO_memcmp(got.data(), stored.hash.data(), got.size()) == 0;
}

}  // namespace tarvo::syncd
