// Copy throughput and memory of the S3 migration job between two S3-compatible peers, against a
// `curl` download piped into a `curl` upload as the baseline, in the same run.
//
//   s3_bench [--large-mib 1024] [--small-count 1000] [--small-kib 64] [--workdir DIR] [--keep]
//
// Peers and database come from the environment that scripts/services.sh exports
// (S3_SRC_ENDPOINT, S3_DST_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, MONGO_*). The benchmark seeds
// one large object and many small ones into a source bucket of its own, with their records in a
// fresh business database, then for each set: copies it with the curl pipe into one destination
// bucket, and migrates it with the job (in a child process, whose peak RSS is the job's) into
// another. The buckets' objects are deleted at the end unless --keep is given.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/s3migrate/runner.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/client.h"
#include "pkg/config/config.h"
#include "pkg/json/encode.h"
#include "pkg/s3/object_io.h"

namespace sc {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "s3_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Env(const char* key, const char* fallback = nullptr) {
  const char* v = std::getenv(key);
  if (v != nullptr && *v != '\0') return v;
  if (fallback == nullptr) Die(std::string(key) + " is not set (source the services env)");
  return fallback;
}

struct Options {
  int64_t large_mib = 1024;
  int small_count = 1000;
  int64_t small_kib = 64;
  std::string workdir;
  bool keep = false;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  o.workdir = (fs::temp_directory_path() / absl::StrFormat("s3_bench-%d", ::getpid())).string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--large-mib") {
      o.large_mib = std::atoll(value().c_str());
    } else if (arg == "--small-count") {
      o.small_count = std::atoi(value().c_str());
    } else if (arg == "--small-kib") {
      o.small_kib = std::atoll(value().c_str());
    } else if (arg == "--workdir") {
      o.workdir = value();
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      Die("unknown argument " + arg);
    }
  }
  if (o.large_mib < 0 || o.small_count < 0 || o.small_kib <= 0) Die("sizes must be positive");
  return o;
}

// The peak resident set of this process, in KiB.
int64_t PeakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

struct Peers {
  std::string src_endpoint, dst_endpoint, access, secret;
  s3::PresignClient Src() const { return s3::PresignClient(src_endpoint, access, secret, ""); }
  s3::PresignClient Dst() const { return s3::PresignClient(dst_endpoint, access, secret, ""); }
};

Peers PeersFromEnv() {
  return {Env("S3_SRC_ENDPOINT"), Env("S3_DST_ENDPOINT"), Env("S3_ACCESS_KEY", "S3RVER"),
          Env("S3_SECRET_KEY", "S3RVER")};
}

std::string ParamsJSON(const Peers& p, const std::string& srcEngine, const std::string& srcBucket,
                       const std::string& dstEngine, const std::string& dstBucket) {
  json::Writer w;
  w.BeginObject();
  w.Key("sourceEngine").String(srcEngine).Key("sourceEndpoint").String(p.src_endpoint);
  w.Key("sourceBucket").String(srcBucket).Key("sourceAccessKey").String(p.access);
  w.Key("sourceSecretKey").String(p.secret);
  w.Key("destEngine").String(dstEngine).Key("destEndpoint").String(p.dst_endpoint);
  w.Key("destBucket").String(dstBucket).Key("destAccessKey").String(p.access);
  w.Key("destSecretKey").String(p.secret);
  w.EndObject();
  return *std::move(w).Finish();
}

// Child mode: one job run with the parameters in SC_BENCH_PARAMS over the business database
// SC_BENCH_DB; prints "run_ms=<n> peak_rss_kib=<n>" and the job's lines on standard error.
int MigrateChild() {
  config::Config cfg = config::Load();
  cfg.BusinessMongoDatabase = Env("SC_BENCH_DB");
  Result<mongo::Databases> dbs = mongo::Connect(Context(), cfg);
  if (!dbs.ok()) Die(dbs.error().message());
  Result<s3migrate::Params> params = s3migrate::decodeParams(Env("SC_BENCH_PARAMS"));
  if (!params.ok()) Die(params.error().message());
  int64_t failed_lines = 0;
  const absl::Time start = absl::Now();
  Error err = s3migrate::Run(Context(), dbs->BusinessDB, *params, [&](const std::string& line) {
    if (line.find(" error") != std::string::npos) ++failed_lines;
    std::fprintf(stderr, "  job: %s\n", line.c_str());
  });
  const absl::Duration took = absl::Now() - start;
  if (err) Die(err.message());
  std::printf("run_ms=%lld peak_rss_kib=%lld failed=%lld\n",
              static_cast<long long>(absl::ToInt64Milliseconds(took)),
              static_cast<long long>(PeakRSSKiB()), static_cast<long long>(failed_lines));
  mongo::Disconnect(*dbs);
  return 0;
}

struct ChildRun {
  absl::Duration run;
  int64_t peak_rss_kib = 0;
};

ChildRun RunJobChild(const std::string& db, const std::string& params) {
  ::setenv("SC_BENCH_DB", db.c_str(), 1);
  ::setenv("SC_BENCH_PARAMS", params.c_str(), 1);
  const std::string cmd = fs::read_symlink("/proc/self/exe").string() + " migrate";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) Die("cannot start the job process");
  char buf[256];
  std::string text;
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  const int status = ::pclose(out);
  ::unsetenv("SC_BENCH_PARAMS");
  long long ms = 0, rss = 0, failed = 0;
  if (status != 0 || std::sscanf(text.c_str(), "run_ms=%lld peak_rss_kib=%lld failed=%lld", &ms,
                                 &rss, &failed) != 3) {
    Die("the job process failed: " + text);
  }
  if (failed != 0) Die(absl::StrFormat("the job failed %d objects", failed));
  return {absl::Milliseconds(ms), rss};
}

// Runs `script` with sh, the given variables set; dies unless it succeeds.
absl::Duration TimeShell(const std::string& script,
                         const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  const absl::Time start = absl::Now();
  const int status = std::system(("sh -c '" + script + "'").c_str());
  const absl::Duration took = absl::Now() - start;
  for (const auto& [k, v] : vars) ::unsetenv(k.c_str());
  if (status != 0) Die("shell step failed: " + script);
  return took;
}

std::string URL(Result<s3::PresignedRequest> r) {
  if (!r.ok()) Die(r.error().message());
  return r->url;
}

void Must(const Error& err, const std::string& what) {
  if (err) Die(what + ": " + err.message());
}

// Deletes `keys` from `bucket`, ignoring failures (clean-up only).
void DeleteAll(const s3::PresignClient& c, const std::string& bucket,
               const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    Result<s3::PresignedRequest> req = c.Presign("DELETE", bucket, key, {}, s3::kPresignExpiry);
    if (req.ok()) (void)s3::SendPresigned(Context(), *req);
  }
}

double MBps(int64_t bytes, absl::Duration d) {
  return static_cast<double>(bytes) / 1e6 / absl::ToDoubleSeconds(d);
}

int Main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "migrate") return MigrateChild();
  const Options o = ParseArgs(argc, argv);
  const Peers peers = PeersFromEnv();
  const Context ctx;

  config::Config cfg = config::Load();
  const std::string run = absl::StrFormat("%d-%d", ::getpid(), absl::ToUnixSeconds(absl::Now()));
  cfg.BusinessMongoDatabase = "bench_s3_" + absl::StrFormat("%d", ::getpid());
  Result<mongo::Databases> dbs = mongo::Connect(ctx, cfg);
  if (!dbs.ok()) Die(dbs.error().message());
  mongo::Collection records = dbs->BusinessDB.collection(s3migrate::kObjectCollectionName);
  auto add_record = [&](const std::string& name, const std::string& engine,
                        const std::string& key, int64_t size) {
    mongo::ScopedBson doc;
    mongo::AppendString(doc.get(), "name", name);
    mongo::AppendString(doc.get(), "engine", engine);
    mongo::AppendString(doc.get(), "key", key);
    BSON_APPEND_INT64(doc.get(), "size", size);
    mongo::AppendString(doc.get(), "content_type", "application/octet-stream");
    Result<std::optional<model::ObjectID>> id = records.InsertOne(ctx, *doc.get());
    if (!id.ok()) Die(id.error().message());
  };

  const std::string src_bucket = "bench-src-" + run;
  const std::string pipe_bucket = "bench-pipe-" + run;
  const std::string job_bucket = "bench-job-" + run;
  const s3::PresignClient src = peers.Src();
  const s3::PresignClient dst = peers.Dst();
  Must(s3::CreateBucket(ctx, src, src_bucket), "create source bucket");
  Must(s3::CreateBucket(ctx, dst, pipe_bucket), "create pipe bucket");
  Must(s3::CreateBucket(ctx, dst, job_bucket), "create job bucket");
  fs::create_directories(o.workdir);

  std::printf("s3 copy benchmark: source %s, destination %s\n", peers.src_endpoint.c_str(),
              peers.dst_endpoint.c_str());
  std::mt19937_64 gen(42);

  // One large object.
  const int64_t large_bytes = o.large_mib * 1024 * 1024;
  const std::string large_key = "large/object.bin";
  if (o.large_mib > 0) {
    const fs::path file = fs::path(o.workdir) / "large.bin";
    {
      std::ofstream f(file, std::ios::binary);
      std::string block(1024 * 1024, '\0');
      for (int64_t i = 0; i < o.large_mib; ++i) {
        for (size_t j = 0; j + 8 <= block.size(); j += 8) {
          const uint64_t r = gen();
          std::memcpy(&block[j], &r, 8);
        }
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      if (!f) Die("cannot write " + file.string());
    }
    TimeShell(R"(curl -sS -f -o /dev/null -T "$F" "$PUT")",
              {{"F", file.string()},
               {"PUT", URL(src.PresignPutObject(src_bucket, large_key, "", s3::kPresignExpiry))}});
    fs::remove(file);
    add_record("large", "bench-large", large_key, large_bytes);

    const absl::Duration pipe = TimeShell(
        R"(curl -sS -f "$GET" | curl -sS -f -o /dev/null -T - -H "Transfer-Encoding:" -H "Content-Length: $LEN" "$PUT")",
        {{"GET", URL(src.PresignGetObject(src_bucket, large_key, s3::kPresignExpiry))},
         {"PUT", URL(dst.PresignPutObject(pipe_bucket, large_key, "", s3::kPresignExpiry))},
         {"LEN", std::to_string(large_bytes)}});
    const ChildRun job = RunJobChild(
        cfg.BusinessMongoDatabase,
        ParamsJSON(peers, "bench-large", src_bucket, "bench-large-done", job_bucket));
    // The copy arrived whole.
    Result<s3::PresignedRequest> head = dst.Presign("HEAD", job_bucket, large_key, {},
                                                    s3::kPresignExpiry);
    Result<s3::HttpResponse> got = head.ok() ? s3::SendPresigned(ctx, *head)
                                             : Result<s3::HttpResponse>(head.error());
    if (!got.ok() || got->Header("content-length").value_or("") != std::to_string(large_bytes)) {
      Die("the job's copy of the large object is not complete");
    }
    std::printf(
        "large object, %lld MiB:\n"
        "  job        %8.1f MB/s  (%.2f s)  peak RSS %.1f MiB\n"
        "  curl pipe  %8.1f MB/s  (%.2f s)\n"
        "  ratio job/pipe %.2f\n",
        static_cast<long long>(o.large_mib), MBps(large_bytes, job.run),
        absl::ToDoubleSeconds(job.run), job.peak_rss_kib / 1024.0, MBps(large_bytes, pipe),
        absl::ToDoubleSeconds(pipe), absl::ToDoubleSeconds(pipe) / absl::ToDoubleSeconds(job.run));
    std::fflush(stdout);
  }

  // Many small objects.
  const int64_t small_bytes = o.small_kib * 1024;
  std::vector<std::string> small_keys;
  if (o.small_count > 0) {
    std::string data(static_cast<size_t>(small_bytes), '\0');
    const fs::path pairs = fs::path(o.workdir) / "pairs.txt";
    std::ofstream list(pairs);
    for (int i = 0; i < o.small_count; ++i) {
      for (char& c : data) c = static_cast<char>(gen());
      const std::string key = absl::StrFormat("small/%05d.bin", i);
      small_keys.push_back(key);
      Must(s3::PutObject(ctx, src, src_bucket, key, data, "application/octet-stream"),
           "seed " + key);
      add_record(key, "bench-small", key, small_bytes);
      list << URL(src.PresignGetObject(src_bucket, key, s3::kPresignExpiry)) << ' '
           << URL(dst.PresignPutObject(pipe_bucket, key, "application/octet-stream",
                                       s3::kPresignExpiry))
           << '\n';
    }
    list.close();
    const absl::Duration pipe = TimeShell(
        R"(while read -r g p; do curl -sS -f "$g" | curl -sS -f -o /dev/null -T - -H "Transfer-Encoding:" -H "Content-Length: $LEN" -H "Content-Type: application/octet-stream" "$p" || exit 1; done < "$PAIRS")",
        {{"PAIRS", pairs.string()}, {"LEN", std::to_string(small_bytes)}});
    const ChildRun job = RunJobChild(
        cfg.BusinessMongoDatabase,
        ParamsJSON(peers, "bench-small", src_bucket, "bench-small-done", job_bucket));
    const double n = o.small_count;
    std::printf(
        "%d small objects of %lld KiB:\n"
        "  job        %8.1f objects/s  %6.1f MB/s  (%.2f s)  peak RSS %.1f MiB\n"
        "  curl pipe  %8.1f objects/s  %6.1f MB/s  (%.2f s)\n"
        "  ratio job/pipe %.2f\n",
        o.small_count, static_cast<long long>(o.small_kib), n / absl::ToDoubleSeconds(job.run),
        MBps(small_bytes * o.small_count, job.run), absl::ToDoubleSeconds(job.run),
        job.peak_rss_kib / 1024.0, n / absl::ToDoubleSeconds(pipe),
        MBps(small_bytes * o.small_count, pipe), absl::ToDoubleSeconds(pipe),
        absl::ToDoubleSeconds(pipe) / absl::ToDoubleSeconds(job.run));
  }

  if (!o.keep) {
    std::vector<std::string> all = small_keys;
    if (o.large_mib > 0) all.push_back(large_key);
    DeleteAll(src, src_bucket, all);
    DeleteAll(dst, pipe_bucket, all);
    DeleteAll(dst, job_bucket, all);
    for (const auto& [c, b] : {std::pair{&src, src_bucket}, std::pair{&dst, pipe_bucket},
                               std::pair{&dst, job_bucket}}) {
      Result<s3::PresignedRequest> req = c->Presign("DELETE", b, "", {}, s3::kPresignExpiry);
      if (req.ok()) (void)s3::SendPresigned(ctx, *req);
    }
  }
  fs::remove_all(o.workdir);
  mongo::Disconnect(*dbs);
  return 0;
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) { return sc::Main(argc, argv); }
