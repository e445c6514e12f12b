/*
 * ORs together the XOR of every byte pair, so a single differing bit leaves the result nonzero.
 */
#include "common/crypto.h"

namespace pf {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace pf
