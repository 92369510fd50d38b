#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestrilo::test {

TempDir::TempDir(std::string_view prefix) {
  std::string name = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << name << ": " << std::strerror(errno);
    return;
  }
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(name, ec);
  path_ = ec ? name : real.string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Sub(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace kestrilo::test
