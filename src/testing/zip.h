// Test and benchmark helpers: zip archives written with libzip exactly as a
// test describes them (any stored name, creator host, external attributes and
// compression), and byte patches for archives that libzip will not write.
// Header-only: nothing here is part of the update library.
#pragma once

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::update::testing {

struct ZipEntry {
  std::string name;  // stored as is
  std::string data;  // the content; a link's text
  uint8_t host = ZIP_OPSYS_UNIX;
  uint32_t attributes = 0100644u << 16;
  bool deflate = false;
};

inline ZipEntry ZipFile(std::string name, std::string data, uint32_t mode = 0100644, bool deflate = false) {
  return {std::move(name), std::move(data), ZIP_OPSYS_UNIX, mode << 16, deflate};
}
inline ZipEntry ZipDir(std::string name, uint32_t mode = 040755) {
  return {std::move(name), "", ZIP_OPSYS_UNIX, mode << 16, false};
}
inline ZipEntry ZipLink(std::string name, std::string text) {
  return {std::move(name), std::move(text), ZIP_OPSYS_UNIX, 0120777u << 16, false};
}
// An entry from a host other than Unix, with raw external attributes.
inline ZipEntry ZipHostEntry(std::string name, std::string data, uint8_t host, uint32_t attributes) {
  return {std::move(name), std::move(data), host, attributes, false};
}

// Writes `entries` to `path` in the given order (which becomes the central
// directory's order). Returns libzip's error text, or "" on success.
inline std::string WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return "zip_open failed";
  for (const ZipEntry& e : entries) {
    // libzip reads the data at zip_close; `entries` outlives it.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    if (src == nullptr) {
      zip_discard(za);
      return "zip_source_buffer failed";
    }
    zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (index < 0) {
      std::string err = "add " + e.name + ": " + zip_strerror(za);
      zip_source_free(src);
      zip_discard(za);
      return err;
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, e.host, e.attributes) != 0) {
      std::string err = zip_strerror(za);
      zip_discard(za);
      return err;
    }
  }
  if (zip_close(za) != 0) {
    std::string err = zip_strerror(za);
    zip_discard(za);
    return err;
  }
  return "";
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void PutLE32(std::string& bytes, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
}

// Sets the recorded uncompressed size of the entry named `name` in both its
// local header and its central-directory record (so that the headers still
// agree). Returns how many records were changed (2 when all went well).
inline int PatchRecordedSize(std::string& bytes, std::string_view name, uint32_t size) {
  int patched = 0;
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) {
      PutLE32(bytes, at - 30 + 22, size);
      ++patched;
    } else if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) {
      PutLE32(bytes, at - 46 + 24, size);
      ++patched;
    }
  }
  return patched;
}

}  // namespace kestrilo::update::testing
