// The installed version that the delta fuzz target applies every input to,
// and that its seeds (fuzz/corpus/delta/) were packed against: a small app
// with an executable, text and binary files, a nested directory and a link.
// One definition for both, so that the seeds' patches find the base they
// were made from.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace kestrilo::fuzz {

// Text that changes a little from one `release` to the next.
inline std::string DeltaFuzzText(int lines, int release) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "export const handler" + std::to_string(i) + " = (e) => route(e, " +
           std::to_string(i % 13 == 5 ? release : 0) + ");\n";
  }
  return out;
}

inline std::string DeltaFuzzBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Writes the base tree into the existing, empty directory `dir`:
//   Kestrilo (0755), app/main.js, app/data.bin, app/lib/util.js,
//   app/current -> lib
// Returns false when something could not be written.
inline bool MakeDeltaFuzzBase(const std::string& dir) {
  auto put = [](const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return chmod(path.c_str(), mode) == 0;
  };
  return put(dir + "/Kestrilo", "#!/bin/sh\necho fuzz\n", 0755) && mkdir((dir + "/app").c_str(), 0755) == 0 &&
         put(dir + "/app/main.js", DeltaFuzzText(120, 1), 0644) &&
         put(dir + "/app/data.bin", DeltaFuzzBytes(3000, 7), 0644) && mkdir((dir + "/app/lib").c_str(), 0755) == 0 &&
         put(dir + "/app/lib/util.js", DeltaFuzzText(40, 1), 0644) &&
         symlink("lib", (dir + "/app/current").c_str()) == 0;
}

}  // namespace kestrilo::fuzz
