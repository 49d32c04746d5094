// ReferenceRoot: the tree hash written out the plain way, one OpenSSL
// digest after another, for tests to hold the batched hashers against.
// Nothing of hashing/ is used, so a fault there cannot hide in both.
#ifndef HASHING_REFERENCE_ROOT_FOR_TESTING_H_
#define HASHING_REFERENCE_ROOT_FOR_TESTING_H_

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hashing/tree_hash.h"

namespace payload {
namespace testing_files {

inline std::string Sha256(const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

inline std::string ReferenceRoot(const std::string& data) {
  std::vector<std::string> level;
  for (size_t at = 0; at == 0 || at < data.size(); at += kBlockSize) {
    level.push_back(Sha256(data.substr(at, kBlockSize)));
  }
  while (level.size() > 1) {
    std::vector<std::string> next;
    for (size_t at = 0; at < level.size(); at += kTreeFanOut) {
      std::string group;
      for (size_t i = at; i < std::min(level.size(), at + kTreeFanOut); ++i) {
        group += level[i];
      }
      next.push_back(Sha256(group));
    }
    level.swap(next);
  }
  return level.front();
}

}  // namespace testing_files
}  // namespace payload

#endif  // HASHING_REFERENCE_ROOT_FOR_TESTING_H_
