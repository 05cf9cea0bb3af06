// Copy throughput and memory of the S3 migration job between two S3-compatible peers, against a
// `curl` download piped into a `curl` upload and against rclone, in the same run.
//
//   s3_bench [--large-mib 1024] [--small-count 1000] [--small-kib 64] [--concurrency 8]
//            [--index] [--no-pipe] [--rclone PATH] [--multipart-mib N] [--workdir DIR] [--keep]
//
// Peers and database come from the environment that scripts/services.sh exports
// (S3_SRC_ENDPOINT, S3_DST_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, MONGO_*). The benchmark seeds
// one large object and many small ones into a source bucket of its own, with their records in a
// fresh business database, then for each set, into a destination bucket per contender:
//   curl pipe   `curl GET | curl -T - PUT` per object (the baseline; --no-pipe leaves it out);
//   rclone      `rclone copy` of the set with its default settings (with --rclone);
//   copy        the job's streaming copy alone, `--concurrency` at a time, without the records;
//   job         the whole job run at `--concurrency`: count, then per batch the skip query, the
//               copies and the switch of the records (on `s3` with the index of its lookups
//               with --index);
//   job mp      (large set, with --multipart-mib) the job with that multipart threshold and
//               part size.
// Copy, job and rclone run in child processes, whose peak RSS is reported. The run's database is
// dropped at the end, and its objects and buckets deleted (also when it fails) unless --keep is
// given; `s3_bench cleanup RUN [SMALL_COUNT]` deletes the objects and buckets of a kept or
// interrupted run.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/s3migrate/runner.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/indexes.h"
#include "pkg/config/config.h"
#include "pkg/json/encode.h"
#include "pkg/s3/object_io.h"

namespace sc {
namespace {

namespace fs = std::filesystem;

// Deletes the run's objects; set once the buckets exist, so that a failing run leaves nothing.
std::function<void()>* g_cleanup = nullptr;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "s3_bench: %s\n", what.c_str());
  if (g_cleanup != nullptr) {
    std::function<void()> cleanup = std::move(*g_cleanup);
    g_cleanup = nullptr;
    cleanup();
  }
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
  int concurrency = 8;
  bool index = false;
  bool pipe = true;
  std::string rclone;
  int64_t multipart_mib = 0;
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
    } else if (arg == "--concurrency") {
      o.concurrency = std::atoi(value().c_str());
    } else if (arg == "--index") {
      o.index = true;
    } else if (arg == "--no-pipe") {
      o.pipe = false;
    } else if (arg == "--rclone") {
      o.rclone = value();
    } else if (arg == "--multipart-mib") {
      o.multipart_mib = std::atoll(value().c_str());
    } else if (arg == "--workdir") {
      o.workdir = value();
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      Die("unknown argument " + arg);
    }
  }
  if (o.large_mib < 0 || o.small_count < 0 || o.small_kib <= 0) Die("sizes must be positive");
  if (o.concurrency < 1 || o.concurrency > 64) Die("--concurrency must be 1 to 64");
  if (o.multipart_mib != 0 && o.multipart_mib < 5) Die("--multipart-mib must be at least 5");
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

// The buckets and keys of one run, named after the run so that `cleanup` can find them.
struct RunNames {
  std::string run;
  std::string Src() const { return "bench-src-" + run; }
  std::string Pipe() const { return "bench-pipe-" + run; }
  std::string Copy() const { return "bench-copy-" + run; }
  std::string Job() const { return "bench-job-" + run; }
  std::string Rclone() const { return "bench-rclone-" + run; }
  std::string JobMultipart() const { return "bench-jobmp-" + run; }
  static std::string LargeKey() { return "large/object.bin"; }
  static std::string SmallKey(int i) { return absl::StrFormat("small/%05d.bin", i); }
};

// The base64 MD5 digest of `data`, which a multi-object delete must carry.
std::string ContentMD5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  unsigned char out[64];
  const int len = EVP_EncodeBlock(out, md, static_cast<int>(n));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
}

// Deletes every object a run of `small_count` small objects may have made (a thousand keys per
// multi-object delete), then its buckets. Failures are ignored: this is clean-up only.
void Cleanup(const Peers& peers, const RunNames& names, int small_count) {
  const s3::PresignClient src = peers.Src();
  const s3::PresignClient dst = peers.Dst();
  std::vector<std::string> keys{RunNames::LargeKey()};
  for (int i = 0; i < small_count; ++i) keys.push_back(RunNames::SmallKey(i));
  const std::pair<const s3::PresignClient*, std::string> buckets[] = {
      {&src, names.Src()}, {&dst, names.Pipe()},   {&dst, names.Copy()},
      {&dst, names.Job()}, {&dst, names.Rclone()}, {&dst, names.JobMultipart()}};
  for (const auto& [client, bucket] : buckets) {
    for (size_t first = 0; first < keys.size(); first += 1000) {
      std::string body = "<Delete><Quiet>true</Quiet>";
      for (size_t i = first; i < std::min(keys.size(), first + 1000); ++i) {
        body += "<Object><Key>" + keys[i] + "</Key></Object>";
      }
      body += "</Delete>";
      Result<s3::PresignedRequest> req =
          client->PresignWithQuery("POST", bucket, "", {{"delete", ""}}, {}, s3::kPresignExpiry);
      if (!req.ok()) continue;
      req->headers.emplace_back("Content-MD5", ContentMD5(body));
      (void)s3::SendPresigned(Context(), *req, body);
    }
    Result<s3::PresignedRequest> req =
        client->Presign("DELETE", bucket, "", {}, s3::kPresignExpiry);
    if (req.ok()) (void)s3::SendPresigned(Context(), *req);
  }
}

std::string ParamsJSON(const Peers& p, const std::string& srcEngine, const std::string& srcBucket,
                       const std::string& dstEngine, const std::string& dstBucket,
                       int concurrency = 1, int64_t multipart_bytes = 0) {
  json::Writer w;
  w.BeginObject();
  w.Key("sourceEngine").String(srcEngine).Key("sourceEndpoint").String(p.src_endpoint);
  w.Key("sourceBucket").String(srcBucket).Key("sourceAccessKey").String(p.access);
  w.Key("sourceSecretKey").String(p.secret);
  w.Key("destEngine").String(dstEngine).Key("destEndpoint").String(p.dst_endpoint);
  w.Key("destBucket").String(dstBucket).Key("destAccessKey").String(p.access);
  w.Key("destSecretKey").String(p.secret);
  w.Key("concurrency").Int(concurrency);
  if (multipart_bytes > 0) {
    w.Key("multipartThreshold").Int(multipart_bytes).Key("partSize").Int(multipart_bytes);
  }
  w.EndObject();
  return *std::move(w).Finish();
}

// What a child process reports on its standard output.
struct ChildRun {
  absl::Duration run;
  int64_t peak_rss_kib = 0;
  int64_t failed = 0;
};

void Report(absl::Duration took, int64_t failed) {
  std::printf("run_ms=%lld peak_rss_kib=%lld failed=%lld\n",
              static_cast<long long>(absl::ToInt64Milliseconds(took)),
              static_cast<long long>(PeakRSSKiB()), static_cast<long long>(failed));
}

// Child mode "migrate": one job run with the parameters in SC_BENCH_PARAMS over the business
// database SC_BENCH_DB. The job's lines go to standard error.
int MigrateChild() {
  config::Config cfg = config::Load();
  cfg.business_mongo_database = Env("SC_BENCH_DB");
  Result<mongo::Databases> dbs = mongo::Connect(Context(), startup::MongoOptionsFor(cfg));
  if (!dbs.ok()) Die(dbs.error().message());
  Result<s3migrate::Params> params = s3migrate::DecodeParams(Env("SC_BENCH_PARAMS"));
  if (!params.ok()) Die(params.error().message());
  int64_t failed = 0;
  const absl::Time start = absl::Now();
  Error err = s3migrate::Run(Context(), dbs->business_db, *params, [&](const std::string& line) {
    if (line.find(" error") != std::string::npos) ++failed;
    if (line.rfind("progress:", 0) != 0) std::fprintf(stderr, "  job: %s\n", line.c_str());
  });
  const absl::Duration took = absl::Now() - start;
  if (err) Die(err.message());
  Report(took, failed);
  mongo::Disconnect(*dbs);
  return 0;
}

// Child mode "copy": the job's copy step alone for every "key size" line of the file
// SC_BENCH_KEYS, with the buckets and keys of SC_BENCH_PARAMS.
int CopyChild() {
  Result<s3migrate::Params> p = s3migrate::DecodeParams(Env("SC_BENCH_PARAMS"));
  if (!p.ok()) Die(p.error().message());
  const s3::PresignClient src = s3migrate::NewPresignClient(
      p->source_endpoint, p->source_access_key, p->source_secret_key, "");
  const s3::PresignClient dst =
      s3migrate::NewPresignClient(p->dest_endpoint, p->dest_access_key, p->dest_secret_key, "");
  std::vector<s3migrate::ObjectRecord> recs;
  std::ifstream list(Env("SC_BENCH_KEYS"));
  s3migrate::ObjectRecord rec;
  while (list >> rec.key >> rec.size) {
    rec.content_type = "application/octet-stream";
    recs.push_back(rec);
  }
  std::atomic<int64_t> failed{0};
  std::atomic<size_t> next{0};
  // As a run copies: `Concurrency` threads, each keeping its connections from copy to copy.
  auto worker = [&] {
    s3::CopySession session;
    for (size_t i = next++; i < recs.size(); i = next++) {
      const s3migrate::ObjectRecord& r = recs[i];
      if (Error err = s3migrate::CopyObject(Context(), src, p->source_bucket, dst, p->dest_bucket,
                                            r, {}, &session)) {
        std::fprintf(stderr, "  copy: %s: %s\n", r.key.c_str(), err.message().c_str());
        ++failed;
      }
    }
  };
  const absl::Time start = absl::Now();
  std::vector<std::thread> threads;
  for (int64_t t = 1; t < p->concurrency; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  Report(absl::Now() - start, failed);
  return 0;
}

// The peers write what they receive to this machine's disk: each contender starts once the
// previous one's writes have reached it, so that none is slowed by another's write-back.
void SettleDisk() { ::sync(); }

ChildRun RunChild(const std::string& mode,
                  const std::vector<std::pair<std::string, std::string>>& vars) {
  SettleDisk();
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  const std::string cmd = fs::read_symlink("/proc/self/exe").string() + " " + mode;
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) Die("cannot start the " + mode + " process");
  char buf[256];
  std::string text;
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  const int status = ::pclose(out);
  for (const auto& [k, v] : vars) ::unsetenv(k.c_str());
  long long ms = 0, rss = 0, failed = 0;
  if (status != 0 || std::sscanf(text.c_str(), "run_ms=%lld peak_rss_kib=%lld failed=%lld", &ms,
                                 &rss, &failed) != 3) {
    Die("the " + mode + " process failed: " + text);
  }
  return {absl::Milliseconds(std::max(ms, 1LL)), rss, failed};
}

// Runs rclone copy from `src_path` on the source peer to `dst_path` on the destination peer with
// its default settings (remotes defined through the environment, no configuration file), and
// reports its time and peak RSS (from wait4).
ChildRun RunRclone(const std::string& rclone, const Peers& peers, const std::string& src_path,
                   const std::string& dst_path) {
  SettleDisk();
  const absl::Time start = absl::Now();
  const pid_t pid = ::fork();
  if (pid < 0) Die("cannot fork");
  if (pid == 0) {
    for (const auto& [remote, endpoint] :
         {std::pair{"SRC", peers.src_endpoint}, std::pair{"DST", peers.dst_endpoint}}) {
      auto set = [&](const char* key, const std::string& v) {
        ::setenv(absl::StrFormat("RCLONE_CONFIG_%s_%s", remote, key).c_str(), v.c_str(), 1);
      };
      set("TYPE", "s3");
      set("PROVIDER", "Other");
      set("ENDPOINT", endpoint);
      set("ACCESS_KEY_ID", peers.access);
      set("SECRET_ACCESS_KEY", peers.secret);
      set("REGION", "us-east-1");
      set("FORCE_PATH_STYLE", "true");
    }
    ::setenv("RCLONE_CONFIG", "/dev/null", 1);
    ::unsetenv("AWS_CA_BUNDLE");
    const std::string from = "src:" + src_path;
    const std::string to = "dst:" + dst_path;
    ::execl(rclone.c_str(), rclone.c_str(), "copy", from.c_str(), to.c_str(), "--stats", "0",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("rclone failed");
  }
  return {absl::Now() - start, usage.ru_maxrss, 0};
}

// Runs `script` with sh, the given variables set; dies unless it succeeds.
absl::Duration TimeShell(const std::string& script,
                         const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  SettleDisk();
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

double MBps(int64_t bytes, absl::Duration d) {
  return static_cast<double>(bytes) / 1e6 / absl::ToDoubleSeconds(d);
}

// One contender's line: throughput, time, peak RSS when known, failures when any.
void PrintLine(const char* who, int64_t objects, int64_t bytes, absl::Duration d,
               int64_t rss_kib = -1, int64_t failed = 0) {
  std::printf("  %-9s %8.1f MB/s %8.1f objects/s  %7.2f s", who, MBps(bytes, d),
              static_cast<double>(objects) / absl::ToDoubleSeconds(d), absl::ToDoubleSeconds(d));
  if (rss_kib >= 0) std::printf("  peak RSS %5.1f MiB", static_cast<double>(rss_kib) / 1024.0);
  if (failed > 0) std::printf("  FAILED %lld", static_cast<long long>(failed));
  std::printf("\n");
}

// Throughput ratios of copy and job to each baseline that ran (a zero duration did not run).
void PrintRatios(absl::Duration pipe, absl::Duration rclone, absl::Duration copy,
                 absl::Duration job) {
  for (const auto& [who, base] : {std::pair{"pipe", pipe}, std::pair{"rclone", rclone}}) {
    if (base == absl::ZeroDuration()) continue;
    std::printf("  throughput ratio to %s: copy %.2f, job %.2f\n", who,
                absl::ToDoubleSeconds(base) / absl::ToDoubleSeconds(copy),
                absl::ToDoubleSeconds(base) / absl::ToDoubleSeconds(job));
  }
  std::fflush(stdout);
}

// Creates the index of the job's lookups on `s3`, as CREATE_BUSINESS_INDEXES=true does.
void CreateLookupIndex(const Context& ctx, const mongo::Database& db) {
  log::Logger quiet([](std::string_view) {});
  if (mongo::EnsureIndexes(ctx, db,
                           {{s3migrate::kObjectCollectionName, {{"engine", 1}, {"name", 1}}}},
                           quiet) != 1) {
    Die("cannot create the index of s3 on {engine, name}");
  }
}

// Puts `count` calls of `fn(i)` on `threads` threads.
void Parallel(int count, int threads, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) fn(i);
    });
  }
  for (std::thread& t : pool) t.join();
}

int Main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "migrate") return MigrateChild();
  if (argc >= 2 && std::string(argv[1]) == "copy") return CopyChild();
  if (argc >= 3 && std::string(argv[1]) == "cleanup") {
    Cleanup(PeersFromEnv(), RunNames{argv[2]}, argc >= 4 ? std::atoi(argv[3]) : 1000);
    return 0;
  }
  const Options o = ParseArgs(argc, argv);
  const Peers peers = PeersFromEnv();
  const Context ctx;

  config::Config cfg = config::Load();
  const RunNames names{absl::StrFormat("%d-%d", ::getpid(), absl::ToUnixSeconds(absl::Now()))};
  cfg.business_mongo_database = "bench_s3_" + absl::StrFormat("%d", ::getpid());
  Result<mongo::Databases> dbs = mongo::Connect(ctx, startup::MongoOptionsFor(cfg));
  if (!dbs.ok()) Die(dbs.error().message());
  mongo::Collection records = dbs->business_db.collection(s3migrate::kObjectCollectionName);
  std::vector<mongo::BsonPtr> pending;  // records not yet inserted
  auto add_record = [&](const std::string& name, const std::string& engine, const std::string& key,
                        int64_t size) {
    mongo::BsonPtr doc = mongo::NewDoc();
    mongo::AppendString(doc.get(), "name", name);
    mongo::AppendString(doc.get(), "engine", engine);
    mongo::AppendString(doc.get(), "key", key);
    BSON_APPEND_INT64(doc.get(), "size", size);
    mongo::AppendString(doc.get(), "content_type", "application/octet-stream");
    pending.push_back(std::move(doc));
  };
  auto insert_records = [&] {
    for (size_t first = 0; first < pending.size(); first += 500) {
      std::vector<const bson_t*> docs;
      for (size_t i = first; i < std::min(pending.size(), first + 500); ++i) {
        docs.push_back(pending[i].get());
      }
      if (Error err = records.InsertMany(ctx, docs, absl::Minutes(5))) Die(err.message());
    }
    pending.clear();
  };
  if (o.index) CreateLookupIndex(ctx, dbs->business_db);

  const s3::PresignClient src = peers.Src();
  const s3::PresignClient dst = peers.Dst();
  std::function<void()> cleanup = [&] {
    if (!o.keep) Cleanup(peers, names, o.small_count);
    mongo::ScopedBson drop;
    BSON_APPEND_INT32(drop.get(), "dropDatabase", 1);
    (void)dbs->business_db.RunCommand(Context(), *drop.get(), absl::Minutes(5));
    fs::remove_all(o.workdir);
  };
  g_cleanup = &cleanup;
  Must(s3::CreateBucket(ctx, src, names.Src()), "create source bucket");
  for (const std::string& b :
       {names.Pipe(), names.Copy(), names.Job(), names.Rclone(), names.JobMultipart()}) {
    Must(s3::CreateBucket(ctx, dst, b), "create bucket " + b);
  }
  fs::create_directories(o.workdir);

  std::printf("s3 copy benchmark, run %s: source %s, destination %s, concurrency %d%s\n",
              names.run.c_str(), peers.src_endpoint.c_str(), peers.dst_endpoint.c_str(),
              o.concurrency, o.index ? ", s3 indexed on {engine, name}" : ", s3 without index");
  std::mt19937_64 gen(42);
  const fs::path keys_file = fs::path(o.workdir) / "keys.txt";
  auto copy_params = [&](const std::string& bucket) {
    return ParamsJSON(peers, "-", names.Src(), "-", bucket, o.concurrency);
  };

  // One large object.
  const int64_t large_bytes = o.large_mib * 1024 * 1024;
  if (o.large_mib > 0) {
    const std::string key = RunNames::LargeKey();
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
               {"PUT", URL(src.PresignPutObject(names.Src(), key, "", s3::kPresignExpiry))}});
    fs::remove(file);
    add_record("large", "bench-large", key, large_bytes);
    insert_records();
    std::ofstream(keys_file) << key << ' ' << large_bytes << '\n';

    const absl::Duration pipe = TimeShell(
        R"(curl -sS -f "$GET" | curl -sS -f -o /dev/null -T - -H "Transfer-Encoding:" -H "Content-Length: $LEN" "$PUT")",
        {{"GET", URL(src.PresignGetObject(names.Src(), key, s3::kPresignExpiry))},
         {"PUT", URL(dst.PresignPutObject(names.Pipe(), key, "", s3::kPresignExpiry))},
         {"LEN", std::to_string(large_bytes)}});
    const ChildRun copy = RunChild("copy", {{"SC_BENCH_KEYS", keys_file.string()},
                                            {"SC_BENCH_PARAMS", copy_params(names.Copy())}});
    const ChildRun job =
        RunChild("migrate",
                 {{"SC_BENCH_DB", cfg.business_mongo_database},
                  {"SC_BENCH_PARAMS", ParamsJSON(peers, "bench-large", names.Src(),
                                                 "bench-large-done", names.Job(), o.concurrency)}});
    // The job's copy arrived whole.
    auto check_whole = [&](const std::string& bucket) {
      Result<s3::PresignedRequest> head = dst.Presign("HEAD", bucket, key, {}, s3::kPresignExpiry);
      Result<s3::HttpResponse> got =
          head.ok() ? s3::SendPresigned(ctx, *head) : Result<s3::HttpResponse>(head.error());
      if (!got.ok() || got->Header("content-length").value_or("") != std::to_string(large_bytes)) {
        Die("the job's copy of the large object in " + bucket + " is not complete");
      }
    };
    check_whole(names.Job());
    std::printf("one object of %lld MiB:\n", static_cast<long long>(o.large_mib));
    PrintLine("curl pipe", 1, large_bytes, pipe);
    PrintLine("copy", 1, large_bytes, copy.run, copy.peak_rss_kib, copy.failed);
    PrintLine("job", 1, large_bytes, job.run, job.peak_rss_kib, job.failed);
    if (o.multipart_mib > 0) {
      // The records are switched back so that the same record moves again, in parts.
      mongo::ScopedBson filter, update, set;
      mongo::AppendString(filter.get(), "engine", "bench-large-done");
      bson_t inner;
      BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &inner);
      mongo::AppendString(&inner, "engine", "bench-large");
      bson_append_document_end(update.get(), &inner);
      Result<mongo::UpdateResult> back = records.UpdateMany(ctx, *filter.get(), *update.get());
      if (!back.ok()) Die(back.error().message());
      const ChildRun mp =
          RunChild("migrate",
                   {{"SC_BENCH_DB", cfg.business_mongo_database},
                    {"SC_BENCH_PARAMS", ParamsJSON(peers, "bench-large", names.Src(),
                                                   "bench-large-done", names.JobMultipart(),
                                                   o.concurrency, o.multipart_mib * 1024 * 1024)}});
      check_whole(names.JobMultipart());
      PrintLine("job mp", 1, large_bytes, mp.run, mp.peak_rss_kib, mp.failed);
      std::printf("  multipart (parts of %lld MiB) throughput ratio to the pipe: %.2f\n",
                  static_cast<long long>(o.multipart_mib),
                  absl::ToDoubleSeconds(pipe) / absl::ToDoubleSeconds(mp.run));
    }
    PrintRatios(pipe, absl::ZeroDuration(), copy.run, job.run);
  }

  // Many small objects.
  const int64_t small_bytes = o.small_kib * 1024;
  if (o.small_count > 0) {
    const fs::path pairs = fs::path(o.workdir) / "pairs.txt";
    std::ofstream list(pairs);
    std::ofstream keys(keys_file);
    std::vector<uint64_t> seeds(static_cast<size_t>(o.small_count));
    for (uint64_t& seed : seeds) seed = gen();
    const absl::Time seed_start = absl::Now();
    Parallel(o.small_count, 8, [&](int i) {
      std::mt19937_64 g(seeds[static_cast<size_t>(i)]);
      std::string data(static_cast<size_t>(small_bytes), '\0');
      for (char& c : data) c = static_cast<char>(g());
      const std::string key = RunNames::SmallKey(i);
      Must(s3::PutObject(ctx, src, names.Src(), key, data, "application/octet-stream"),
           "seed " + key);
    });
    for (int i = 0; i < o.small_count; ++i) {
      const std::string key = RunNames::SmallKey(i);
      add_record(key, "bench-small", key, small_bytes);
      keys << key << ' ' << small_bytes << '\n';
      if (o.pipe) {
        list << URL(src.PresignGetObject(names.Src(), key, s3::kPresignExpiry)) << ' '
             << URL(dst.PresignPutObject(names.Pipe(), key, "application/octet-stream",
                                         s3::kPresignExpiry))
             << '\n';
      }
    }
    insert_records();
    std::fprintf(stderr, "  seeded %d objects and records in %.1f s\n", o.small_count,
                 absl::ToDoubleSeconds(absl::Now() - seed_start));
    list.close();
    keys.close();
    absl::Duration pipe;
    if (o.pipe) {
      pipe = TimeShell(
          R"(while read -r g p; do curl -sS -f "$g" | curl -sS -f -o /dev/null -T - -H "Transfer-Encoding:" -H "Content-Length: $LEN" -H "Content-Type: application/octet-stream" "$p" || exit 1; done < "$PAIRS")",
          {{"PAIRS", pairs.string()}, {"LEN", std::to_string(small_bytes)}});
    }
    ChildRun rclone;
    if (!o.rclone.empty()) {
      rclone = RunRclone(o.rclone, peers, names.Src() + "/small", names.Rclone() + "/small");
    }
    const ChildRun copy = RunChild("copy", {{"SC_BENCH_KEYS", keys_file.string()},
                                            {"SC_BENCH_PARAMS", copy_params(names.Copy())}});
    const ChildRun job =
        RunChild("migrate",
                 {{"SC_BENCH_DB", cfg.business_mongo_database},
                  {"SC_BENCH_PARAMS", ParamsJSON(peers, "bench-small", names.Src(),
                                                 "bench-small-done", names.Job(), o.concurrency)}});
    const int64_t total = small_bytes * o.small_count;
    std::printf("%d objects of %lld KiB:\n", o.small_count, static_cast<long long>(o.small_kib));
    if (o.pipe) PrintLine("curl pipe", o.small_count, total, pipe);
    if (!o.rclone.empty())
      PrintLine("rclone", o.small_count, total, rclone.run, rclone.peak_rss_kib);
    PrintLine("copy", o.small_count, total, copy.run, copy.peak_rss_kib, copy.failed);
    PrintLine("job", o.small_count, total, job.run, job.peak_rss_kib, job.failed);
    PrintRatios(pipe, rclone.run, copy.run, job.run);
  }

  g_cleanup = nullptr;
  cleanup();
  mongo::Disconnect(*dbs);
  return 0;
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) { return sc::Main(argc, argv); }
