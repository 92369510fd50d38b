// The floors for the launcher's start and idle benchmarks: a program that
// starts the app given as its argument with posix_spawn and then idles until
// it is killed.
//
// Built as floor_launcher it links the libraries the launcher links (libcurl,
// OpenSSL, libzip, uriparser) and initialises libcurl as the launcher does,
// before the spawn. Built as floor_spawner (KESTRILO_FLOOR_SPAWNER) it is the
// same program without them: the C and C++ runtimes alone, the least a
// launcher that leaves network and archive work to another process could
// load.
//
//   floor_launcher APP
//   floor_spawner APP
#ifndef KESTRILO_FLOOR_SPAWNER
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <uriparser/Uri.h>
#include <zip.h>
#endif
#include <spawn.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
#ifndef KESTRILO_FLOOR_SPAWNER
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One call into each of the other libraries, so that the linker keeps them
  // and the loader maps them as it does for the launcher.
  OPENSSL_init_crypto(0, nullptr);
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, "http://127.0.0.1/", &error) == URI_SUCCESS) uriFreeUriMembersA(&uri);
  if (zip_libzip_version() == nullptr) return 1;
#endif

  char* app_argv[] = {argv[1], nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, app_argv, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  for (;;) pause();
}
