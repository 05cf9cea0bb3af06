// The entry point of a libFuzzer target, declared for builds without libFuzzer, whose driver
// (cmake/fuzz_replay_main.cpp) calls it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
