// Drives a libFuzzer entry point without libFuzzer: feeds it a few inputs of its own and the
// files named on the command line, so that every build compiles the fuzz targets and runs them
// once (a target that no longer builds or crashes on the simplest inputs fails the tests).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmake/fuzz_entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> inputs = {"",
                                     "{",
                                     "}",
                                     "{}",
                                     "[]",
                                     "null",
                                     R"("\ud800")",
                                     R"({"a":[1,2,{"b":null}]})",
                                     "A=1\n# c\nB=\"x y\"\nexport C=z\n",
                                     "http://old.example/x https://old.example/y",
                                     std::string("\0\xff\xfe{\"\x80\"}", 8)};
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  inputs.push_back(all_bytes);
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const std::string& input : inputs) {
    (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
