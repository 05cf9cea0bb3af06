// libFuzzer target: any bytes as a .env file must load without crashing.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pkg/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char dir[] = "/tmp/envfuzzXXXXXX";
  static bool ready = mkdtemp(dir) != nullptr && chdir(dir) == 0;
  if (!ready) return 0;
  FILE* f = std::fopen(".env", "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  sc::config::LoadEnvFile(".env");
  return 0;
}
