/*
 * Makes, stores and reads Ed25519 keys through OpenSSL. GenerateKeyFile encodes a new key in
 * memory, works out its public text and only then has publishNew put the PEM bytes on disk, so a
 * failure in the earlier steps writes no file. LoadSigningKey reads such a file back into an owned
 * Pkey. OpenSSL objects sit in unique_ptr types with their own deleters, so early returns free
 * them.
 */
#include "tools/release/keys.h"

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"

namespace kestrilo::release {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Writes `data` to a new file at `path`, mode 0600, flushed whole before it
// gets that name, which a hard link gives: it fails on an existing name
// where a rename would replace it. False when the name was taken.
Result<bool> publishNew(const std::string& path, std::string_view data) {
  std::string temp = files::TempFileTemplate(path);
  int fd = mkstemp(temp.data());
  if (fd < 0) return Fail(Error::FromErrno("create", temp, errno));
  // The first error is kept and skips the later steps, but close and unlink still run, so neither
  // the descriptor nor the temporary name is left over.
  Error err = files::WriteAll(fd, data, temp);
  if (!err && fchmod(fd, 0600) != 0) err = Error::FromErrno("chmod", temp, errno);
  if (!err) err = files::SyncFile(fd, temp);
  if (close(fd) != 0 && !err) err = Error::FromErrno("close", temp, errno);
  bool linked = false;
  if (!err && link(temp.c_str(), path.c_str()) == 0) {
    linked = true;
  } else if (!err && errno != EEXIST) {
    err = Error::FromErrno("link", temp + " " + path, errno);
  }
  // The key keeps one name, never a second one left behind.
  unlink(temp.c_str());
  if (err) return Fail(err);
  if (!linked) return false;
  if (Error synced = files::SyncDir(path::Dir(path))) return Fail(synced);
  return true;
}

}  // namespace

Result<std::string> GenerateKeyFile(const std::string& path) {
  const Error exists = Error::New(path + " exists; keygen never replaces a key: choose another name");
  struct stat st;
  // lstat, unlike stat, also finds a dangling symlink. This early look only saves work: the link
  // in publishNew decides.
  if (lstat(path.c_str(), &st) == 0) return Fail(exists);
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Fail(Error::New("cannot generate an Ed25519 key"));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Error::New("cannot encode the private key"));
  }
  char* data = nullptr;
  // `data` points into the buffer of `bio`, which must therefore live until publishNew returns.
  long size = BIO_get_mem_data(bio.get(), &data);
  Result<std::string> public_key = PublicKeyText(key.get());
  if (!public_key) return public_key;
  Result<bool> published = publishNew(path, std::string_view(data, static_cast<size_t>(size)));
  if (!published) return Fail(published.error());
  if (!*published) return Fail(exists);
  return public_key;
}

Result<Pkey> LoadSigningKey(const std::string& path) {
  Result<std::string> pem = files::ReadFile(path);
  if (!pem) return Fail(pem.error());
  // `bio` reads the bytes of `pem` in place, without a copy, so `pem` must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The PEM reader also accepts other key types, such as RSA, so the type is checked here.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail(Error::New("signing key " + path + " is not an Ed25519 private key in PEM"));
  }
  return key;
}

Result<std::string> PublicKeyText(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    return Fail(Error::New("cannot read the public key"));
  }
  // 32 bytes encode to 44 characters, the last one "=".
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

}  // namespace kestrilo::release
