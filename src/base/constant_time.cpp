#include "base/constant_time.h"

namespace kestrilo {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every difference is gathered into one byte; being volatile, it is read and
  // written once per byte, so the compiler can neither stop the loop at the
  // first difference nor turn it into a memcmp that does.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

}  // namespace kestrilo
