// Throughput of the message-content rewrite on typical contents, next to the JSON reading and
// writing it is built on (its floor), in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/urlrewrite/rewrite.h"
#include "pkg/json/encode.h"
#include "pkg/json/parse.h"

namespace {

// Both prefixes end in a slash, so the path that follows kOld in a content can follow kNew
// unchanged.
const std::string kOld = "http://old.example.com/";
const std::string kNew = "https://cdn.example.net/im/";

struct Content {
  const char* name;
  std::string text;
};

// Built on the first call, inside a running benchmark, when kOld is already constructed. The
// position of an entry is the benchmark argument that selects it, so reordering entries changes
// what each argument measures.
const std::vector<Content>& Contents() {
  static const std::vector<Content> contents = {
      {"image",
       R"({"sourcePicture":{"uuid":"8c1f","type":"jpg","size":482113,"width":1080,)"
       R"("height":1920,"url":")" +
           kOld +
           R"(img/2024/05/8c1f.jpg"},"bigPicture":)"
           R"({"uuid":"8c1f","type":"jpg","size":482113,"width":1080,"height":1920,"url":")" +
           kOld +
           R"(img/2024/05/8c1f_b.jpg"},"snapshotPicture":{"uuid":"8c1f",)"
           R"("type":"jpg","size":20931,"width":640,"height":1138,"url":")" +
           kOld + R"(img/2024/05/8c1f_s.jpg"}})"},
      {"nested", R"({"customType":5,"data":"{\"title\":\"shared file\",\"fileUrl\":\")" + kOld +
                     R"(f/report.pdf\",\"fileSize\":1048576,\"icon\":\")" + kOld +
                     R"(f/pdf.png\"}","description":"forwarded"})"},
      {"plain-url", kOld + "voice/2024/05/a1b2c3.amr"},
      {"text-unchanged", R"({"content":"See you tomorrow at the usual place, bring the )"
                         R"(documents we talked about <3","atUserList":[],"isAtSelf":false})"},
      {"image-elsewhere",
       R"({"sourcePicture":{"uuid":"9d2e","type":"png","size":1200,)"
       R"("width":64,"height":64,"url":"https://other.example.org/img/9d2e.png"}})"},
  };
  return contents;
}

void BM_RewriteJSONContent(benchmark::State& state) {
  const Content& c = Contents()[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  for (auto _ : state) {
    auto out = sc::urlrewrite::RewriteJSONContent(c.text, kOld, kNew);
    // Keeps the compiler from dropping the call because its result is otherwise unused.
    benchmark::DoNotOptimize(out);
  }
  // Counts input bytes, not output bytes, as the floor does too, so the two rates compare directly
  // for the same content.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}

// The floor: reading the content and, for contents that change, writing it back.
void BM_ParseAndMarshal(benchmark::State& state) {
  const Content& c = Contents()[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  for (auto _ : state) {
    auto v = sc::json::Parse(c.text);
    // The plain-url content is a bare URL, not JSON, so its floor is only the failed parse. Every
    // content that parses is written back, even those without kOld.
    if (v.ok()) {
      auto out = sc::json::Marshal(*v);
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}

// DenseRange includes both ends, so 0 to 4 covers the five contents. The index into the vector is
// unchecked: raise the upper bound in both registrations when adding an entry, and lower it when
// removing one.
BENCHMARK(BM_RewriteJSONContent)->DenseRange(0, 4);
BENCHMARK(BM_ParseAndMarshal)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
