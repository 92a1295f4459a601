// Prints the SHA-256 digest of its arguments, computed by whatever provider
// the OpenSSL configuration makes the default, and says which providers are
// active and whether MD5, which FIPS 140 does not allow, is refused.
//
// The application finds its OpenSSL configuration and FIPS module beside
// itself: before its first OpenSSL call it points OPENSSL_CONF and
// OPENSSL_MODULES at the directory it runs from, the working directory that
// the launcher unpacked it into (NESTBOX_UNPACKED_PATH names its own path
// there).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int PointOpenSslHere(void) {
  char const* self = getenv("NESTBOX_UNPACKED_PATH");
  char const* slash = self == NULL ? NULL : strrchr(self, '/');
  if (slash == NULL) {
    fprintf(stderr, "fips-digest: NESTBOX_UNPACKED_PATH does not name my path: "
                    "run me from my deliverable\n");
    return 0;
  }
  char dir[4096];
  char config[4096 + sizeof "/openssl.cnf"];
  int const dirLength = slash == self ? 1 : (int)(slash - self);  // "/" stays "/"
  if ((size_t)dirLength >= sizeof dir) {
    fprintf(stderr, "fips-digest: my path is too long\n");
    return 0;
  }
  snprintf(dir, sizeof dir, "%.*s", dirLength, self);
  snprintf(config, sizeof config, "%s/openssl.cnf", dir);
  return setenv("OPENSSL_CONF", config, 1) == 0 && setenv("OPENSSL_MODULES", dir, 1) == 0;
}

static int PrintProvider(OSSL_PROVIDER* provider, void* unused) {
  (void)unused;
  printf(" %s", OSSL_PROVIDER_get0_name(provider));
  return 1;
}

static void PrintErrors(void) {
  unsigned long error;
  while ((error = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    printf("  %s\n", text);
  }
}

// Digests the arguments, each followed by a newline, with the named
// algorithm of the default library context. 1 when it worked.
static int Digest(char const* algorithm, int argc, char** argv) {
  EVP_MD* md = EVP_MD_fetch(NULL, algorithm, NULL);
  if (md == NULL) {
    printf("%s: refused\n", algorithm);
    PrintErrors();
    return 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  int ok = context != NULL && EVP_DigestInit_ex(context, md, NULL);
  for (int i = 1; ok && i < argc; ++i) {
    ok = EVP_DigestUpdate(context, argv[i], strlen(argv[i])) && EVP_DigestUpdate(context, "\n", 1);
  }
  ok = ok && EVP_DigestFinal_ex(context, digest, &length);
  if (ok) {
    printf("%s: ", algorithm);
    for (unsigned int i = 0; i < length; ++i) printf("%02x", digest[i]);
    printf(" (provider %s)\n", OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(md)));
  } else {
    printf("%s: failed\n", algorithm);
    PrintErrors();
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(md);
  return ok;
}

int main(int argc, char** argv) {
  if (!PointOpenSslHere()) return 2;
  int const sha256 = Digest("SHA256", argc, argv);
  int const md5 = Digest("MD5", argc, argv);
  printf("providers:");
  OSSL_PROVIDER_do_all(NULL, PrintProvider, NULL);
  printf("\n");
  int const fips = OSSL_PROVIDER_available(NULL, "fips");
  printf("fips: %s\n", fips ? "active" : "not active");
  // Success means cryptography under the FIPS provider alone.
  return fips && sha256 && !md5 ? 0 : 1;
}
