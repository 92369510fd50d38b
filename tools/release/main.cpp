#include <iostream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tools/release/release.h"

int main(int argc, char** argv) {
  // Every archive entry allocates and frees a compressor of a few hundred
  // kilobytes. Without this, the allocator hands that memory back to the
  // system after each entry and takes it again, fresh pages, for the next:
  // as much time in the kernel as in compressing a small file.
  kestrilo::platform::KeepFreedMemoryForReuse();
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrilo::release::Run(args, std::cout, std::cerr);
}
