#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/release/release.h"

int main(int argc, char** argv) {
  // Every archive entry allocates and frees a compressor of a few hundred
  // kilobytes. Without these, the allocator hands that memory back to the
  // system after each entry and takes it again, fresh pages, for the next:
  // as much time in the kernel as in compressing a small file.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrilo::release::Run(args, std::cout, std::cerr);
}
