// The floor for the launcher's start and idle benchmarks: a program that
// links the libraries the launcher links (libcurl, OpenSSL, libzip,
// uriparser), initialises libcurl as the launcher does, starts the app given
// as its argument with posix_spawn and then idles until it is killed.
//
//   floor_launcher APP
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <unistd.h>
#include <uriparser/Uri.h>
#include <zip.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One call into each of the other libraries, so that the linker keeps them
  // and the loader maps them as it does for the launcher.
  OPENSSL_init_crypto(0, nullptr);
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, "http://127.0.0.1/", &error) == URI_SUCCESS) uriFreeUriMembersA(&uri);
  if (zip_libzip_version() == nullptr) return 1;

  char* app_argv[] = {argv[1], nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, app_argv, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  for (;;) pause();
}
