// Test helpers: delta files written entry by entry exactly as a test
// describes them, hostile ones included, in the format of worker/delta.h.
// Header-only: nothing here is part of the update library.
#pragma once

#include <openssl/evp.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "worker/delta.h"

namespace kestrilo::update::testing {

inline std::string Sha256Raw(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(sum), len);
}

// One zstd frame of `data` with `prefix` as its history, made with the
// window that the reader allows for those sizes.
inline std::string ZstdFrame(std::string_view data, std::string_view prefix = {}) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, worker::DeltaWindowLog(prefix.size(), data.size()));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  if (!prefix.empty()) ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size());
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

inline std::string LE(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Entries are kept as their bytes, so that a test can change any of them
// before the file is put together.
struct DeltaBuilder {
  std::vector<std::string> entries;

  static std::string Head(worker::DeltaKind kind, uint16_t mode, std::string_view path) {
    return LE(static_cast<uint8_t>(kind), 1) + LE(mode, 2) + LE(path.size(), 2) + std::string(path);
  }

  DeltaBuilder& Dir(std::string_view path, uint16_t mode = 0755) {
    entries.push_back(Head(worker::DeltaKind::kDirectory, mode, path));
    return *this;
  }
  DeltaBuilder& Link(std::string_view path, std::string_view text, uint16_t mode = 0777) {
    entries.push_back(Head(worker::DeltaKind::kLink, mode, path) + LE(text.size(), 2) + std::string(text));
    return *this;
  }
  DeltaBuilder& Unchanged(std::string_view path, std::string_view content, uint16_t mode = 0644) {
    entries.push_back(Head(worker::DeltaKind::kUnchanged, mode, path) + LE(content.size(), 8) + Sha256Raw(content));
    return *this;
  }
  DeltaBuilder& Patched(std::string_view path, std::string_view base, std::string_view content, uint16_t mode = 0644) {
    return PatchedData(path, base, content, ZstdFrame(content, base), mode);
  }
  // A patched entry with any data as its frame.
  DeltaBuilder& PatchedData(std::string_view path, std::string_view base, std::string_view content,
                            std::string_view data, uint16_t mode = 0644) {
    entries.push_back(Head(worker::DeltaKind::kPatched, mode, path) + LE(base.size(), 8) + Sha256Raw(base) +
                      LE(content.size(), 8) + Sha256Raw(content) + LE(data.size(), 8) + std::string(data));
    return *this;
  }
  DeltaBuilder& Whole(std::string_view path, std::string_view content, uint16_t mode = 0644) {
    return WholeData(path, content, ZstdFrame(content), mode);
  }
  // A whole entry with any data as its frame.
  DeltaBuilder& WholeData(std::string_view path, std::string_view content, std::string_view data,
                          uint16_t mode = 0644) {
    entries.push_back(Head(worker::DeltaKind::kWhole, mode, path) + LE(content.size(), 8) + Sha256Raw(content) +
                      LE(data.size(), 8) + std::string(data));
    return *this;
  }

  // The file: the header with `count` entries (the number held when
  // negative) and format `version`, then the entries.
  std::string Bytes(int64_t count = -1, uint32_t version = worker::kDeltaFormatVersion) const {
    std::string out(worker::kDeltaMagic);
    out += LE(version, 4);
    out += LE(count < 0 ? entries.size() : static_cast<uint64_t>(count), 4);
    for (const std::string& e : entries) out += e;
    return out;
  }
};

}  // namespace kestrilo::update::testing
