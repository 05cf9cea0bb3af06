/*
 * Runs a small cluster of real worker and api processes against a private database, breaks it at
 * random for a set time and judges the records it leaves. Scenario goes through Setup, an optional
 * calm phase, Chaos and Settle on one thread, and its loops and waits keep calling Tick, which
 * resumes stopped programs and restarts dead ones. Api requests run on threads of their own and
 * report back under `mu_`. Judgement then reads executions, claims and alerts and passes them to
 * Judge and JudgeAlerts, which work on those lists alone. Stamps made by a program's own clock are
 * corrected by its skew before they are compared.
 */
#include "internal/testutil/chaos/chaos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "internal/alerts/webhook_receiver_test_util.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/testutil/fake_time.h"
#include "internal/testutil/http.h"
#include "internal/testutil/testutil.h"
#include "pkg/context/context.h"
#include "pkg/json/json.h"

namespace sc::chaos {
namespace {

// Given to every program as HEARTBEAT_INTERVAL. kStaleWindow is written out as three of these, so
// the two have to change together.
constexpr absl::Duration kHeartbeat = absl::Seconds(1);
// Negative means that the clock is behind. A stamp of that program becomes real time by
// subtracting the skew: 12:00:00 on its clock is 12:00:45.
constexpr absl::Duration kSkew = absl::Seconds(-45);
// How late the S3 source answers: about the length of every run.
constexpr absl::Duration kSourceDelay = absl::Milliseconds(1200);
// Slack for times stored to the millisecond.
constexpr absl::Duration kStampSlack = absl::Milliseconds(2);
// Only a guard against a hung run: every wait is for a state, and this much real time turns one
// that never comes into a failure.
constexpr absl::Duration kPatience = absl::Seconds(240);

// The reasons a marking of a live runner's runs is put down to.
constexpr char kSkewedTag[] = "clocks disagree";
// Judgement counts the markings by looking for these tags in the text of the cases, so no tag may
// be part of another or of the rest of a case.
constexpr char kStalledTag[] = "database stopped";
constexpr char kSilentTag[] = "no heartbeat for a stale window";
constexpr absl::Duration kStaleWindow = absl::Seconds(3);  // three heartbeats

// A claim later than this after its due instant is noted (a database stop delays one by 20 s
// at most: its 6 s and a store call's 5 s deadline, twice).
constexpr absl::Duration kLateClaim = absl::Seconds(30);

// Between a database stop's end and the next.
constexpr absl::Duration kDatabaseRest = absl::Seconds(15);

// Runs that still start this long after every job was disabled come from a job that is not
// disabled (the workers reload the jobs every 10 s at the slowest).
constexpr absl::Duration kSettleRunsLimit = absl::Seconds(120);

// Texts that the programs store or log. The checks look for them literally, so a program that
// words one differently goes unnoticed: the cases or records concerned are simply not found.
constexpr char kCutOffText[] = "stopped before the run finished";
constexpr char kStoppedText[] = "run stopped by ";
constexpr char kSweepMsg[] = "runs of a stopped instance marked failed";
constexpr char kRegisteredMsg[] = "liveness registered";
// Encodes one code point in one to four bytes: the lead byte tells the length and each further
// byte carries six bits. 0xE9 is below 0x800, so it becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
// 0xA9.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads one key or value at `i`: a Go-quoted string, or bytes up to a blank (and, for a key, up
// to '='). False when a quoted one does not end.
bool ReadToken(std::string_view line, size_t& i, bool key, std::string& out) {
  // Cleared here because ParseLogLine passes the same two strings for every pair.
  out.clear();
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        ++i;
        return true;
      }
      // An ordinary byte is kept as it is. So is a backslash that ends the line, but then the loop
      // runs out and the token counts as unterminated.
      if (c != '\\' || i + 1 >= line.size()) {
        out += c;
        continue;
      }
      const char e = line[++i];
      // The number of hex digits a numeric escape takes; 0 means a one-letter escape. `x` gives
      // one raw byte, while `u` and `U` give a code point that has to be encoded. Afterwards `i`
      // stands on the last digit, and the loop's own step passes it.
      const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits > 0) {
        uint32_t r = 0;
        if (i + digits >= line.size() ||
            !absl::SimpleHexAtoi(absl::string_view(line.data() + i + 1, digits), &r)) {
          return false;
        }
        if (e == 'x') {
          out += static_cast<char>(r);
        } else {
          AppendUTF8(out, r);
        }
        i += digits;
        continue;
      }
      static const std::map<char, char> kEscapes = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'},
                                                    {'a', '\a'}, {'b', '\b'}, {'f', '\f'},
                                                    {'v', '\v'}};
      // A letter that is not in the table stands for itself, which also covers the escaped quote
      // and the escaped backslash.
      auto it = kEscapes.find(e);
      out += it == kEscapes.end() ? e : it->second;
    }
    return false;
  }
  // Only a key stops at '=', so `a=b=c` gives the key `a` and the value `b=c`. An empty token is
  // accepted.
  while (i < line.size() && line[i] != ' ' && line[i] != '\n' && !(key && line[i] == '=')) {
    out += line[i++];
  }
  return true;
}

// None when the text is no RFC 3339 time. Judge reports such a record as a case instead of passing
// over it.
std::optional<absl::Time> ParseLogTime(const std::string& text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, text, &t, &err)) return std::nullopt;
  return t;
}

std::string Stamp(absl::Time t) { return absl::FormatTime("%H:%M:%E3S", t, absl::LocalTimeZone()); }

// The lines of `output` that are records with message `msg`, parsed.
std::vector<std::map<std::string, std::string>> Records(const std::string& output,
                                                        std::string_view msg) {
  std::vector<std::map<std::string, std::string>> out;
  // A cheap search before the full parse. The parsed `msg` is compared again, because the same
  // text can stand inside another member; a line that does not parse gives an empty map and fails
  // that comparison too.
  const std::string needle = absl::StrCat("msg=\"", std::string(msg), "\"");
  for (absl::string_view line : absl::StrSplit(output, '\n')) {
    if (line.find(needle) == absl::string_view::npos) continue;
    auto rec = ParseLogLine(std::string_view(line.data(), line.size()));
    if (rec["msg"] == msg) out.push_back(std::move(rec));
  }
  return out;
}

// An HTTP peer that answers every request 404 after `delay`: an S3 source whose every object is
// missing and which takes its time to say so. One thread serves every connection.
class SlowSource {
 public:
  // Binds and listens before the thread starts, so that a connection made right after construction
  // waits in the queue instead of being refused. Without a port there is nothing to test against,
  // hence the abort.
  explicit SlowSource(absl::Duration delay) : delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(testutil::FreePort()));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 128) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowSource() {
    // The thread polls and accepts on `fd_`, so it has to be gone before the descriptor is closed.
    // It sees the flag after at most one poll timeout of 20 ms and closes its open connections
    // itself.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SlowSource(const SlowSource&) = delete;
  SlowSource& operator=(const SlowSource&) = delete;
  std::string endpoint() const { return absl::StrCat("http://127.0.0.1:", port_); }

 private:
  // One open connection: the request as far as it has arrived and, once its header is complete,
  // the instant to answer at. An `fd` of -1 marks it closed and ready to be removed.
  struct Conn {
    int fd;
    std::string head;
    std::optional<absl::Time> answer_at;
  };

  // Answers fall due by the clock and not by a socket event, so the poll wakes at least every 20
  // ms. The delays run side by side: requests complete at 0 and 100 ms are answered at about 1200
  // and 1300 ms, not one after the other.
  void Serve() {
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns.push_back({c, "", std::nullopt});
      }
      const absl::Time now = absl::Now();
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        bool close = false;
        // `fds` was built before the accept, so a connection accepted in this pass has no entry
        // yet and is first read in the next one. For the others fds[i + 1] belongs to conns[i],
        // which holds because closed connections are erased only after the loop.
        if (i + 1 < fds.size() && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            c.head.append(buf, static_cast<size_t>(n));
          } else if (n == 0) {
            close = true;
          }
        }
        // The end of the header is enough; a body is not waited for. Once set, the time stays, so
        // bytes that arrive later do not put the answer off.
        if (!c.answer_at && c.head.find("\r\n\r\n") != std::string::npos)
          c.answer_at = now + delay_;
        if (c.answer_at && *c.answer_at <= now) {
          static constexpr std::string_view kAnswer =
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)::send(c.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          close = true;
        }
        if (close) ::close(c.fd);
        if (close) c.fd = -1;
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (const Conn& c : conns) ::close(c.fd);
  }

  absl::Duration delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A job as the run last set it through the api.
struct JobState {
  model::ObjectID id;
  std::string name;
  std::string handler;
  std::string type;
  std::string value;
  std::string params;
  std::string timeout;  // empty: none
  int64_t retries = 0;
  std::string retry_delay;
  bool enabled = true;
  std::vector<std::string> schedules;  // the values a reschedule picks from
};

// The body of a reschedule. It carries the enabled flag along with the schedule, so a JobState
// that had missed a toggle would switch the job back. An empty timeout is left out, and with 0
// retries so is the delay between them.
std::string JobBody(const JobState& j) {
  json::Writer w;
  w.BeginObject();
  w.Key("name").String(j.name);
  w.Key("handlerKey").String(j.handler);
  w.Key("scheduleType").String(j.type);
  w.Key("enabled").Bool(j.enabled);
  w.Key("scheduleValue").String(j.value);
  w.Key("defaultParams").String(j.params);
  if (!j.timeout.empty()) w.Key("timeout").String(j.timeout);
  if (j.retries > 0) {
    w.Key("retries").Int(j.retries);
    w.Key("retryDelay").String(j.retry_delay);
  }
  w.EndObject();
  return *std::move(w).Finish();
}

// One program of the cluster and its current life.
struct Slot {
  std::string name;  // also its WORKER_ID or API_ID
  bool api = false;
  std::string reload;  // WORKER_RELOAD_INTERVAL; empty: unset
  absl::Duration skew = absl::ZeroDuration();
  std::unique_ptr<testutil::WorkDir> dir;
  // Indexes both `lives_` and `procs_`, which grow together in Start.
  int life = -1;  // the current life; -1 before the first start
  // `up` is what the last look at the process found, and `ready` says that it has finished its
  // start. Kill and an exit of its own clear both, so `ready` implies `up`.
  bool up = false;
  bool ready = false;
  bool stopped = false;  // by SIGSTOP
  // Tick compares these times with the clock. InfinitePast means due at once, which is how Settle
  // ends every stop and brings every program back at the next pass.
  absl::Time resume_at = absl::InfinitePast();
  absl::Time resumed_at = absl::InfinitePast();
  absl::Time restart_at = absl::InfinitePast();
  int port = 0;  // the api's HTTP port of the current life
};

// A registry document as far as this test needs it. Its two times come from different clocks, so
// `started` less `heartbeat` shows how far the program's clock is off; Setup uses that to make
// sure that the skew took effect.
struct Doc {
  std::string id;
  absl::Time heartbeat = absl::UnixEpoch();  // the database server's clock
  absl::Time started = absl::UnixEpoch();    // the program's own clock
  bool swept = false;
};

// One run of the test, used once, since Go moves the report out. The state belongs to the thread
// that calls Go. Request threads touch only the counters, `stops_` and `pending_`, and read
// `token_`, which is set before the first of them starts.
class Scenario {
 public:
  explicit Scenario(const Options& o) : opts_(o), rng_(o.seed) { report_.seed = o.seed; }
  ~Scenario() {
    // The programs go first, so that no request still open waits for them.
    if (db_) ::kill(db_->pid(), SIGCONT);
    // SIGKILL ends a program that SIGSTOP holds as well, so the programs need no SIGCONT first.
    for (auto& p : procs_) {
      if (p->Running()) {
        p->Signal(SIGKILL);
        (void)p->Wait(absl::Seconds(60));
      }
    }
    // The request threads use this object, and destroying a std::thread that was not joined ends
    // the process.
    for (auto& t : requests_) t.join();
  }
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Runs the phases in order. Setup and Settle return a text when they fail and an empty one when
  // they succeed. Calm and Chaos report nothing, because what goes wrong in them is for the checks
  // to find in the records.
  Report Go() {
    start_ = absl::Now();
    Say(absl::StrCat("chaos seed=", opts_.seed,
                     " duration=", absl::FormatDuration(opts_.duration)));
    if (std::string e = SkewUnavailable(); !e.empty()) return Fail(e);
    if (std::string e = Setup(); !e.empty()) return Fail(e);
    Calm();
    Chaos();
    if (std::string e = Settle(); !e.empty()) return Fail("settle: " + e);
    Judgement();
    return std::move(report_);
  }

 private:
  void Say(const std::string& line) {
    if (!opts_.progress) return;
    const absl::Duration since =
        start_ == absl::InfinitePast() ? absl::ZeroDuration() : absl::Now() - start_;
    *opts_.progress << absl::StrFormat("[chaos %7.1fs] ", absl::ToDoubleSeconds(since)) << line
                    << std::endl;
  }
  Report Fail(const std::string& why) {
    Say("FAILED: " + why);
    // Set before Judgement, which appends its own trouble to a reason that is already there.
    report_.failure = why;
    // What the database holds is still worth judging when the run got that far.
    if (dbs_.client) Judgement();
    return std::move(report_);
  }
  void Count(const std::string& what, int64_t n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    report_.actions[what] += n;
  }
  // The random choices all draw from this one generator on the main thread, so a seed fixes the
  // sequence of draws. What each draw meets still depends on real time and on the state of the
  // cluster.
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
  template <typename T>
  T& Pick(std::vector<T*>& from) {
    // `from` must not be empty, or size() - 1 would wrap around. In Act the weight 0 keeps an
    // action with an empty list from being drawn.
    return *from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }

  // Brings up the database, the object record and the jobs, then the programs, and last the login
  // and the alert receiver. The order matters: the workers find the jobs at their first read, and
  // registering the receiver needs the token. Returns why it failed, or an empty text.
  std::string Setup() {
    db_ = std::make_unique<testutil::PrivateFerretDB>();
    cfg_ = db_->Config(absl::StrCat("chaos_", ::getpid()));
    if (const char* r = std::getenv("REDIS_ADDR")) cfg_.redis_addr = r;
    if (const char* u = std::getenv("REDIS_USERNAME")) cfg_.redis_username = u;
    if (const char* p = std::getenv("REDIS_PASSWORD")) cfg_.redis_password = p;
    dbs_ = testutil::MustConnect(cfg_);
    const Context ctx;
    // One object record and a slow source that answers everything with 404: every run of the
    // migration waits about kSourceDelay for the check of its keys and ends "failed".
    mongo::ScopedBson obj;
    mongo::AppendString(obj.get(), "name", "slow");
    mongo::AppendString(obj.get(), "engine", "src");
    mongo::AppendString(obj.get(), "key", "slow.bin");
    BSON_APPEND_INT64(obj.get(), "size", 5);
    if (auto ok = dbs_.business_db.collection("s3").InsertOne(ctx, *obj.get()); !ok.ok()) {
      return "insert the object record: " + ok.error().message();
    }
    source_ = std::make_unique<SlowSource>(kSourceDelay);
    json::Writer w;
    w.BeginObject();
    for (const char* side : {"source", "dest"}) {
      w.Key(absl::StrCat(side, "Engine"))
          .String(std::string_view(side) == "source" ? "src" : "dst");
      w.Key(absl::StrCat(side, "Endpoint")).String(source_->endpoint());
      w.Key(absl::StrCat(side, "Bucket")).String("b");
      w.Key(absl::StrCat(side, "AccessKey")).String("k");
      w.Key(absl::StrCat(side, "SecretKey")).String("s");
    }
    w.EndObject();
    const std::string params = *std::move(w).Finish();
    const std::vector<std::string> intervals = {"2s", "3s", "4s", "5s", "6s"};
    const std::vector<std::string> crons = {"* * * * *", "*/2 * * * *"};
    // Runs past a timeout shorter than the source's delay, and failed runs run again: a timeout
    // alone, retries alone, both, neither, and a cron job's retry.
    const struct {
      const char* timeout;
      int64_t retries;
      const char* retry_delay;
    } controls[] = {{"1s", 0, ""}, {"", 2, "1s"}, {"1s", 1, "1s"}, {"", 0, ""}, {"", 1, "2s"}};
    auto jobs = mongo::NewJobConfigStore(dbs_.meta_db);
    // The first four jobs take the intervals 2s to 5s and the fifth the first cron line, so 6s
    // comes up only through a reschedule. The controls go by the same index: job 0 has a timeout
    // of 1s, which ends before the source's 1.2 s and so cuts each of its runs short.
    for (int i = 0; i < 5; ++i) {
      JobState j;
      const bool cron = i == 4;
      j.name = cron ? "chaos cron" : absl::StrCat("chaos every ", intervals[i]);
      j.handler = "s3-migrate";
      j.type = cron ? "cron" : "interval";
      j.value = cron ? crons[0] : intervals[i];
      j.schedules = cron ? crons : intervals;
      j.params = params;
      j.timeout = controls[i].timeout;
      j.retries = controls[i].retries;
      j.retry_delay = controls[i].retry_delay;
      model::JobConfig job = model::NewJobConfig(j.name, j.handler);
      job.enabled = true;
      job.schedule_type = j.type;
      job.schedule_value = j.value;
      job.default_params = j.params;
      job.timeout = j.timeout;
      job.retries = j.retries;
      job.retry_delay = j.retry_delay;
      // Written straight to the store, because no api is running yet. The id read from `job`
      // afterwards is what later requests address.
      if (Error err = jobs->Create(ctx, job)) return "create a job: " + err.message();
      j.id = job.id;
      jobs_.push_back(std::move(j));
    }

    // w1 follows the jobs at the cluster's default pace, w3 runs 45 s behind.
    const struct {
      const char* name;
      bool api;
      const char* reload;
      absl::Duration skew;
    } programs[] = {{"w1", false, "", absl::ZeroDuration()},
                    {"w2", false, "2s", absl::ZeroDuration()},
                    {"w3", false, "2s", kSkew},
                    {"api", true, "", absl::ZeroDuration()}};
    cluster_start_ = absl::Now();
    for (const auto& p : programs) {
      // This reference is good only until the next emplace_back. The api has to stay last in the
      // list, since slots_.back() stands for it everywhere else.
      Slot& s = slots_.emplace_back();
      s.name = p.name;
      s.api = p.api;
      s.reload = p.reload;
      s.skew = p.skew;
      s.dir = std::make_unique<testutil::WorkDir>("chaos-" + s.name);
      Start(s);
    }
    if (!WaitFor("every program ready", [&] {
          return std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ready; });
        })) {
      return "the programs did not start:\n" + Tails();
    }
    const Slot& api = slots_.back();
    // Logs in as an operator would; the token goes into the header of every later admin request.
    testutil::Reply login = testutil::Call(
        api.port, "POST", "/admin/account/login",
        absl::StrCat(R"({"account":"admin","password":")", cfg_.default_admin_password, R"("})"));
    if (login.status != 200 || !login.Has("token")) {
      return absl::StrCat("api login: ", login.status, " ", login.body);
    }
    token_ = login.Str("token");
    // Every failed run's alert goes to a receiver of the run's own, registered as an operator
    // would.
    receiver_ = std::make_unique<alerts::testing::WebhookReceiver>();
    json::Writer ch;
    ch.BeginObject();
    ch.Key("name").String("chaos receiver");
    ch.Key("kind").String("webhook");
    ch.Key("url").String(receiver_->url());
    ch.Key("secret").String("chaos-hook-secret");
    ch.EndObject();
    testutil::Reply channel =
        testutil::Call(api.port, "POST", "/admin/alerts/channels", *std::move(ch).Finish(),
                       {"Authorization: Bearer " + token_});
    if (channel.status != 201) {
      return absl::StrCat("register the alert receiver: ", channel.status, " ", channel.body);
    }
    // Heartbeats carry the server's time; the start time beside them is the program's own, taken
    // just before its first beat. So the skew shows between the two, less the moments between.
    const std::string w3 = RunnerOf(slots_[2]);
    // Stays empty until the registry holds a document under the id that w3 logged.
    std::optional<absl::Duration> seen;
    if (!WaitFor("the skewed heartbeat", [&] {
          for (const Doc& d : Registry()) {
            if (d.id == w3) seen = d.started - d.heartbeat;
          }
          return seen.has_value();
        })) {
      return "no heartbeat of the skewed worker " + w3;
    }
    // With a skew of -45 s the difference may lie between -75 s and -40 s. The room is wider on
    // the negative side because every later beat moves the server's time on while the start time
    // stays.
    if (*seen > kSkew + absl::Seconds(5) || *seen < kSkew - absl::Seconds(30)) {
      return absl::StrCat("the skewed worker's start time is ", absl::FormatDuration(*seen),
                          " off the server's, not about ", absl::FormatDuration(kSkew),
                          ": libfaketime does not take; run scripts/install.sh");
    }
    Say(absl::StrCat("all up; ", w3, "'s clock is ",
                     absl::FormatDuration(absl::Trunc(*seen, absl::Milliseconds(1))), " off"));
    return "";
  }

  // Begins a new life of the slot with a fresh port, pushing one entry each to `lives_` and
  // `procs_` so that one index serves both. The life goes by the slot's name until RunnerOf finds
  // the id that the program logs. Readiness is left for Tick to notice.
  void Start(Slot& s) {
    config::Config c = cfg_;
    const int port = testutil::FreePort();
    std::map<std::string, std::string> env;
    if (s.api) {
      c.http_port = port;
      env = testutil::EnvFor(c);
      env["API_ID"] = s.name;
      env["ADMIN_TOKEN_SECRET"] = "chaos-secret";
    } else {
      c.worker_http_port = port;
      env = testutil::EnvFor(c);
      env["WORKER_ID"] = s.name;
      env["WORKER_CLUSTER"] = "true";
      if (!s.reload.empty()) env["WORKER_RELOAD_INTERVAL"] = s.reload;
      if (s.skew != absl::ZeroDuration()) {
        for (const auto& [k, v] : testutil::FakeTimeEnv(kSkew)) env[k] = v;
      }
    }
    env["HEARTBEAT_INTERVAL"] = absl::FormatDuration(kHeartbeat);
    // Alerts folded into one now and then, and one that a killed or stalled sender held, or a
    // failed send, taken up again within the run.
    env["ALERTS_GROUP_WINDOW"] = "2s";
    env["ALERTS_RETRY_FIRST"] = "1s";
    env["ALERTS_CLAIM_LEASE"] = "5s";
    Life life;
    life.slot = s.name;
    life.runner = s.name;
    life.skew = s.skew;
    // Taken before the process exists, so that no stamp of the program, once corrected for skew,
    // comes before its life.
    life.started = absl::Now();
    lives_.push_back(std::move(life));
    procs_.push_back(std::make_unique<testutil::Process>(
        testutil::BinaryPath(s.api ? "cmd/api/api" : "cmd/worker/worker"), env, s.dir->path()));
    s.life = static_cast<int>(lives_.size()) - 1;
    s.port = port;
    s.up = true;
    s.ready = false;
    s.stopped = false;
    Say(absl::StrCat("start ", s.name, " (pid ", procs_.back()->pid(), ")"));
  }

  // Ends a life on purpose. `killed` is what lets Judge accept that the life's runs are marked as
  // cut off. The wait sees the process gone before the slot is released, and Tick makes the
  // restart once `down` has passed.
  void Kill(Slot& s, absl::Duration down) {
    testutil::Process& p = *procs_[s.life];
    lives_[s.life].ended = absl::Now();
    lives_[s.life].killed = true;
    p.Signal(SIGKILL);
    (void)p.Wait(absl::Seconds(60));
    s.up = s.ready = s.stopped = false;
    s.restart_at = absl::Now() + down;
    Say(absl::StrCat("SIGKILL ", s.name, " (pid ", p.pid(), "), restart in ",
                     absl::FormatDuration(absl::Trunc(down, absl::Milliseconds(1)))));
  }

  // One pass over the programs: their output collected, exits noticed, stops ended and
  // restarts made when due.
  void Tick() {
    // One reading of the clock serves the whole pass, so a slot whose program has just been found
    // dead is due for its restart further down in the same pass.
    const absl::Time now = absl::Now();
    if (db_stopped_ && now >= db_resume_at_) {
      ::kill(db_->pid(), SIGCONT);
      db_stopped_ = false;
      // Closed after the signal, so that the span covers the whole stall. The database is resumed
      // before the slots are looked at, which lets restarts that waited for it go ahead in this
      // pass.
      db_stops_.back().to = absl::Now();
      Say("SIGCONT database");
    }
    for (Slot& s : slots_) {
      if (s.up) {
        testutil::Process& p = *procs_[s.life];
        // An exit that Kill did not cause. `killed` stays false, so runs of this life that are
        // marked cut off count as violations, and the end of its output becomes a case of the last
        // check.
        if (!p.Running()) {
          const testutil::ProcessResult r = p.Wait(absl::ZeroDuration());
          lives_[s.life].ended = now;
          const std::string why =
              absl::StrCat(s.name, " (pid ", p.pid(), ") exited by itself: code ", r.exit_code,
                           ", signal ", r.signal);
          lost_.push_back(why + "\n" + Tail(r.output));
          Say(why);
          Count("exits by themselves");
          s.up = s.ready = s.stopped = false;
          s.restart_at = now;
        } else if (!s.ready) {
          // The api logs its start before it listens: it is ready once it answers as well.
          s.ready =
              absl::StrContains(p.Output(), s.api ? "msg=\"scheduler api starting\""
                                                  : "msg=\"scheduler worker jobs registered\"") &&
              (!s.api || testutil::Call(s.port, "OPTIONS", "/", "", {}, 1).status == 204);
        }
        if (s.stopped && now >= s.resume_at) {
          p.Signal(SIGCONT);
          s.stopped = false;
          s.resumed_at = absl::Now();
          Say("SIGCONT " + s.name);
        }
      }
      // Nothing starts against a stopped database: a start that cannot reach it gives up.
      if (!s.up && now >= s.restart_at && !db_stopped_) {
        Start(s);
        Count("restarts");
      }
    }
  }

  // Looks at `done` again and again with a Tick before each look. Without it a wait for a program
  // held by SIGSTOP, or for one that is down, could not end, since Tick is what resumes and
  // restarts them. False when `patience` runs out.
  bool WaitFor(const std::string& what, const std::function<bool()>& done,
               absl::Duration patience = kPatience) {
    if (testutil::Eventually(
            [&] {
              Tick();
              return done();
            },
            patience)) {
      return true;
    }
    Say("gave up waiting for " + what);
    return false;
  }

  // An api request on a thread of its own, so that a slow answer (a run, a stopped database)
  // never holds the faults back.
  // `answered`, when set, names the outcome of an answer instead.
  void Request(const std::string& what, const std::string& method, const std::string& target,
               const std::string& body, long timeout_seconds,
               std::function<std::string(const testutil::Reply&)> answered = nullptr) {
    const Slot& api = slots_.back();
    Count(what);
    // Raised before the thread exists and lowered as its last step, so that 0 means every request
    // has been answered or given up, and counted.
    ++pending_;
    // The port is copied, because the api may be killed and started again on another one while the
    // request is open. Such a request goes to the old port and counts as unanswered.
    requests_.emplace_back([this, what, method, target, body, timeout_seconds, port = api.port,
                            answered = std::move(answered)] {
      testutil::Reply r = testutil::Call(port, method, target, body,
                                         {"Authorization: Bearer " + token_}, timeout_seconds);
      // Status 0 stands for no answer at all. For a manual run 200 is not enough: the reply also
      // has to give the run's own status as success, otherwise it counts with the refused ones.
      if (answered && r.status != 0) {
        Count(answered(r));
      } else if (r.status == 200 && (what != "manual runs" || r.Str("status") == "success")) {
        Count(what + " ok");
      } else if (r.status == 0) {
        Count(what + " unanswered");
      } else {
        Count(what + " refused or failed");
      }
      --pending_;
    });
  }

  // Does one random thing to the cluster. It first finds out what is possible now, gives the rest
  // the weight 0 and draws by weight. With everything possible the weights add up to 13.3, so a
  // database stop at 0.8 comes about 6 times in 100.
  void Act() {
    std::vector<Slot*> workers, stoppable;
    for (Slot& s : slots_) {
      if (s.api || !s.up) continue;
      if (!s.stopped) workers.push_back(&s);
      // Stopped again only once it has had the time to beat since the last stop: two stops
      // back to back would make one longer than the stale window.
      if (!s.stopped && s.ready && absl::Now() > s.resumed_at + 2 * kHeartbeat) {
        stoppable.push_back(&s);
      }
    }
    Slot& api = slots_.back();
    const bool api_ok = api.up && api.ready;
    // A program that is down does not count against this, because Tick starts none while the
    // database is stopped.
    const bool all_ready =
        std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.up || s.ready; });
    // A stalled database again soon after the last would leave the cluster no time between.
    const bool db_quiet = !db_stopped_ && absl::Now() > db_resume_at_ + kDatabaseRest;
    enum Action {
      kKillWorker,
      kKillApi,
      kStopWorker,
      kStopDB,
      kToggle,
      kReschedule,
      kRun,
      kStopRun
    };
    // A kill leaves at least one worker running; the database stops only while no program is in
    // its start, which a stall would make it give up.
    const std::vector<double> weights = {workers.size() >= 2 ? 2.0 : 0.0, api.up ? 1.0 : 0.0,
                                         stoppable.empty() ? 0.0 : 2.0,
                                         db_quiet && all_ready ? 0.8 : 0.0, api_ok ? 2.0 : 0.0,
                                         api_ok ? 1.5 : 0.0, api_ok ? 2.0 : 0.0,
                                         // The run to stop is read from a database that answers.
                                         api_ok && !db_stopped_ ? 2.0 : 0.0};
    // discrete_distribution needs a weight above 0. There may be none, for instance while the api
    // is starting and the only worker up has not become ready.
    if (std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0; })) return;
    const auto action =
        static_cast<Action>(std::discrete_distribution<int>(weights.begin(), weights.end())(rng_));
    switch (action) {
      case kKillWorker:
        // Down for 0 to 6 s against a stale window of 3 s, so some workers are back before their
        // old life looks dead and others only after it.
        Kill(Pick(workers), absl::Seconds(Uniform(0, 6)));
        Count("worker kills");
        break;
      case kKillApi:
        // Half the time in the middle of a manual run, whose record its next life has to mend.
        if (api_ok && !db_stopped_ && Uniform(0, 1) < 0.5) {
          const JobState& j =
              jobs_[std::uniform_int_distribution<size_t>(0, jobs_.size() - 1)(rng_)];
          Request("manual runs", "POST", "/admin/scheduler/jobs/" + j.id.Hex() + "/run", "", 120);
          Say("manual run of " + j.name + ", to be cut by a kill");
          // Both are taken before the wait, because Tick may start a new life in this slot
          // meanwhile. The test on `life` keeps a run of any other life from passing for the one
          // requested here.
          const std::string runner = RunnerOf(api);
          const int life = api.life;
          (void)WaitFor(
              "the manual run to start",
              [&] {
                auto execs = Executions();
                return execs.ok() && std::any_of(execs->begin(), execs->end(), [&](const auto& e) {
                         return e.trigger == "manual" && e.status == "running" &&
                                e.runner == runner && LifeOf(e.runner, e.created, lives_) == life;
                       });
              },
              absl::Seconds(10));
          if (!api.up) break;  // it ended by itself meanwhile
          // Back within the stale window, as a supervisor would have it: its next life, not a
          // sweep of its silence, has to mend the run.
          Kill(api, absl::Seconds(Uniform(0, 2)));
        } else {
          Kill(api, absl::Seconds(Uniform(0, 6)));
        }
        Count("api kills");
        break;
      case kStopWorker: {
        Slot& s = Pick(stoppable);
        // Too short to look dead: a last beat up to 1 s before the stop and a stop of at most 1 s
        // make a heartbeat about 2 s old, within the stale window of 3 s.
        const absl::Duration d = absl::Seconds(Uniform(0.2, 1.0));
        procs_[s.life]->Signal(SIGSTOP);
        (void)testutil::WaitStopped(procs_[s.life]->pid());
        s.stopped = true;
        s.resume_at = absl::Now() + d;
        Count("worker stops");
        Say(absl::StrCat("SIGSTOP ", s.name, " for ",
                         absl::FormatDuration(absl::Trunc(d, absl::Milliseconds(1)))));
        break;
      }
      case kStopDB: {
        // Longer than the stale window, so every program can miss enough beats to look stopped.
        // The span stays open at its far end until Tick resumes the database, and Judge uses it to
        // put markings down to the stall.
        const absl::Duration d = absl::Seconds(Uniform(4, 6));
        db_stops_.push_back({absl::Now(), absl::InfiniteFuture()});
        ::kill(db_->pid(), SIGSTOP);
        (void)testutil::WaitStopped(db_->pid());
        db_stopped_ = true;
        db_resume_at_ = absl::Now() + d;
        Count("database stops");
        Say(absl::StrCat("SIGSTOP database for ",
                         absl::FormatDuration(absl::Trunc(d, absl::Milliseconds(1)))));
        break;
      }
      case kToggle: {
        JobState& j = jobs_[std::uniform_int_distribution<size_t>(0, jobs_.size() - 1)(rng_)];
        // Changed here at once, whatever becomes of the request, so it holds what was last asked
        // for and not what is stored. A later reschedule sends this flag along.
        j.enabled = !j.enabled;
        Request("toggles", "POST", "/admin/scheduler/jobs/" + j.id.Hex() + "/toggle",
                absl::StrCat(R"({"enabled":)", j.enabled ? "true" : "false", "}"), 30);
        Say(absl::StrCat(j.enabled ? "enable " : "disable ", j.name));
        break;
      }
      case kReschedule: {
        JobState& j = jobs_[std::uniform_int_distribution<size_t>(0, jobs_.size() - 1)(rng_)];
        // The draw can hit the value already set, and then the request repeats the present
        // schedule.
        j.value =
            j.schedules[std::uniform_int_distribution<size_t>(0, j.schedules.size() - 1)(rng_)];
        Request("reschedules", "PUT", "/admin/scheduler/jobs/" + j.id.Hex(), JobBody(j), 30);
        Say(absl::StrCat("reschedule ", j.name, " to \"", j.value, "\""));
        break;
      }
      case kRun: {
        const JobState& j = jobs_[std::uniform_int_distribution<size_t>(0, jobs_.size() - 1)(rng_)];
        Request("manual runs", "POST", "/admin/scheduler/jobs/" + j.id.Hex() + "/run", "", 120);
        Say("manual run of " + j.name);
        break;
      }
      case kStopRun:
        StopRun();
        break;
    }
  }

  // Asks the api to stop a run that the records show running, wherever it runs.
  void StopRun() {
    auto execs = Executions();
    if (!execs.ok()) return;
    std::vector<const Execution*> going;
    // The records may be out of date by the time the request arrives. A 409 for a run that has
    // ended meanwhile is therefore counted on its own and not as a refusal.
    for (const Execution& e : *execs) {
      if (e.status == "running") going.push_back(&e);
    }
    if (going.empty()) return;
    const Execution& e = *going[std::uniform_int_distribution<size_t>(0, going.size() - 1)(rng_)];
    // Copied because `e` lies in `execs`, which is gone by the time the answer comes.
    const model::ObjectID id = e.id;
    Request("stops", "POST", "/admin/scheduler/executions/" + id.Hex() + "/stop", "", 30,
            [this, id](const testutil::Reply& r) -> std::string {
              if (r.status != 200 && r.status != 202) {
                return r.status == 409 ? "stops of runs already ended" : "stops refused";
              }
              std::lock_guard<std::mutex> lock(mu_);
              // 200 means that the api marked the run stopped itself, 202 that its runner was
              // asked. JudgeStops demands the stopped text on the record only for the first kind,
              // since a run that was merely asked may end in another way first.
              stops_.push_back({id, r.status == 200});
              return r.status == 200 ? "stops marked by the api" : "stops asked of the runner";
            });
    Say(absl::StrCat("stop ", e.trigger, " run ", id.Hex(), " of ", e.runner));
  }

  // Lets the cluster run without faults to get the rate that Format compares the faulted one with.
  // The length enters the report only at the end, so a phase that was skipped adds no calm line.
  void Calm() {
    if (opts_.calm <= absl::ZeroDuration()) return;
    Say("calm phase");
    calm_start_ = absl::Now();
    const absl::Time end = calm_start_ + opts_.calm;
    while (absl::Now() < end) {
      Tick();
      absl::SleepFor(absl::Milliseconds(50));
    }
    report_.calm = opts_.calm;
  }

  void Chaos() {
    Say("faults start");
    chaos_start_ = absl::Now();
    const absl::Time end = chaos_start_ + opts_.duration;
    absl::Time next = absl::Now();
    // The next action is timed from the end of the last one, 0.5 to 2 s later, because an action
    // can take seconds itself, as the api kill that waits for a run does. In between Tick gets its
    // turn about every 50 ms.
    while (absl::Now() < end) {
      Tick();
      if (absl::Now() >= next) {
        Act();
        next = absl::Now() + absl::Seconds(Uniform(0.5, 2.0));
      }
      absl::SleepFor(absl::Milliseconds(50));
    }
    // Entered only once the phase is over. A run that fails in Setup therefore counts no run as
    // faulted.
    report_.faulted = opts_.duration;
    Say("faults stop");
  }

  // The id the life's records carry: the one its "liveness registered" record names, else the
  // configured one.
  std::string RunnerOf(const Slot& s) {
    Life& l = lives_[s.life];
    // Nothing is added to an ended life here; Collect goes through its complete output instead.
    if (l.ended) return l.runner;
    for (auto& rec : Records(procs_[s.life]->Output(), kRegisteredMsg)) {
      if (!rec["runnerId"].empty()) l.runner = rec["runnerId"];
    }
    return l.runner;
  }

  // The names of the jobs whose stored documents say they are enabled.
  std::string StoredEnabledJobs() const {
    auto jobs = mongo::NewJobConfigStore(dbs_.meta_db)->List(Context());
    if (!jobs.ok()) return "(cannot read the jobs: " + jobs.error().message() + ")";
    std::vector<std::string> names;
    for (const model::JobConfig& job : *jobs) {
      if (job.enabled) names.push_back(job.name);
    }
    return names.empty() ? "none" : absl::StrJoin(names, ", ");
  }

  // A read error leaves the list short and a document that does not decode is skipped. The callers
  // can live with that, since they ask again and again inside WaitFor.
  std::vector<Doc> Registry() const {
    std::vector<Doc> out;
    mongo::ScopedBson all;
    (void)dbs_.meta_db.collection("worker_registry")
        .Find(Context(), *all.get(), {}, [&](const bson_t& b) {
          Doc d;
          Error err = mongo::DocDecoder()
                          .String("_id", &d.id)
                          .Time("heartbeatAt", &d.heartbeat)
                          .Time("startedAt", &d.started)
                          .Bool("swept", &d.swept)
                          .Decode(b);
          if (!err) out.push_back(std::move(d));
          return Error();
        });
    return out;
  }

  // Every document of `collection`, each read by the decoder `members` fills for it.
  template <typename T>
  Result<std::vector<T>> ReadAll(const char* collection, const char* what,
                                 const std::function<mongo::DocDecoder(T&)>& members) const {
    // Stricter than Registry: one document that does not decode fails the whole read, so that the
    // checks do not judge a partial list.
    std::vector<T> out;
    mongo::ScopedBson all;
    Error err = dbs_.meta_db.collection(collection)
                    .Find(Context(), *all.get(), {}, [&](const bson_t& b) -> Error {
                      // The decoder holds pointers into `v`, so each document gets a fresh one
                      // that is moved out only after decoding. A member that the document lacks
                      // does not take over the value of the document before.
                      T v;
                      if (Error bad = members(v).Decode(b)) {
                        return bad.Wrap(absl::StrCat("decode ", what));
                      }
                      out.push_back(std::move(v));
                      return Error();
                    });
    if (err) return err;
    return out;
  }

  Result<std::vector<Execution>> Executions() const {
    return ReadAll<Execution>("job_executions", "an execution", [](Execution& e) {
      return mongo::DocDecoder()
          .OID("_id", &e.id)
          .OID("jobConfigId", &e.job)
          .String("triggerType", &e.trigger)
          .String("status", &e.status)
          .String("errorMessage", &e.error)
          .String("runnerId", &e.runner)
          .Time("createdAt", &e.created)
          .Int64("attempt", &e.attempt)
          .OID("firstAttemptId", &e.first_attempt)
          .String("stopRequestedBy", &e.stop_requested_by);
    });
  }

  Result<std::vector<Alert>> Alerts() const {
    return ReadAll<Alert>("alert_outbox", "an alert", [](Alert& a) {
      return mongo::DocDecoder()
          .String("_id", &a.key)
          .String("kind", &a.kind)
          .OID("executionId", &a.execution)
          .String("status", &a.status);
    });
  }

  Result<std::vector<Claim>> Claims() const {
    return ReadAll<Claim>("run_claims", "a claim", [](Claim& c) {
      return mongo::DocDecoder()
          .String("_id", &c.key)
          .OID("jobConfigId", &c.job)
          .Time("dueAt", &c.due)
          .String("runnerId", &c.runner)
          .OID("executionId", &c.execution)
          .Time("claimedAt", &c.claimed)
          .Int64("attempt", &c.attempt);
    });
  }

  // The lives' outputs and ids as of now.
  void Collect() {
    // Has to run before lives are matched with records, which carry the logged id and not the
    // configured name.
    for (Slot& s : slots_) {
      if (s.up) RunnerOf(s);
    }
    for (size_t i = 0; i < lives_.size(); ++i) {
      lives_[i].output = procs_[i]->Output();
      // A life can end before RunnerOf was ever asked about it, and then its id is found only
      // here.
      if (lives_[i].ended) {
        for (auto& rec : Records(lives_[i].output, kRegisteredMsg)) {
          if (!rec["runnerId"].empty()) lives_[i].runner = rec["runnerId"];
        }
      }
    }
  }

  // Whether no execution of a live life is "running"; false when they cannot be read.
  bool LiveRunsEnded(int64_t* count) {
    // `count` gets the number of all executions, ended or not, and Settle compares two such
    // numbers to see whether a run was added. Runs left "running" by an ended life do not hold
    // this back; they are for the sweep to mark.
    auto execs = Executions();
    if (!execs.ok()) return false;
    *count = static_cast<int64_t>(execs->size());
    for (const Execution& e : *execs) {
      if (e.status != "running") continue;
      const int l = LifeOf(e.runner, e.created, lives_);
      if (l >= 0 && !lives_[l].ended) return false;
    }
    return true;
  }

  // Brings the cluster to rest so that the records can be judged. It ends every stop, waits for
  // open requests, disables the jobs and then waits until nothing moves. A text comes back when
  // programs, requests or jobs cannot be brought under control; other waits that run out are
  // counted, and the state is judged as it is.
  std::string Settle() {
    Say("settling: every program resumed and running, every job disabled");
    for (Slot& s : slots_) {
      s.resume_at = absl::InfinitePast();
      s.restart_at = absl::InfinitePast();
    }
    db_resume_at_ = absl::InfinitePast();
    if (!WaitFor("every program ready", [&] {
          return std::all_of(slots_.begin(), slots_.end(),
                             [](const Slot& s) { return s.ready && !s.stopped; });
        })) {
      return "the programs did not come back:\n" + Tails();
    }
    if (!WaitFor("the api requests", [&] { return pending_ == 0; })) {
      return "api requests still open";
    }
    // Joined before the jobs are disabled, as a toggle still on its way could switch one on again.
    for (auto& t : requests_) t.join();
    requests_.clear();
    for (JobState& j : jobs_) {
      j.enabled = false;
      // Sent again until the api answers 200. The request names the state wanted instead of
      // flipping it, so one whose answer was lost can be repeated.
      if (!WaitFor("disabling " + j.name, [&] {
            return testutil::Call(slots_.back().port, "POST",
                                  "/admin/scheduler/jobs/" + j.id.Hex() + "/toggle",
                                  R"({"enabled":false})", {"Authorization: Bearer " + token_}, 5)
                       .status == 200;
          })) {
        return "cannot disable " + j.name;
      }
    }
    const absl::Time all_disabled = absl::Now();
    Collect();
    // The ids of the current lives. Collect has just replaced the configured names where a logged
    // id was found, and registry documents are compared with these.
    std::set<std::string> live;
    for (const Slot& s : slots_) live.insert(lives_[s.life].runner);
    // Settled when the runs of the live programs have ended and then each live program has
    // beaten more often than the stale window holds (so each worker has swept since), every dead
    // runner's heartbeat is marked swept, and no run started meanwhile. A state that does not
    // come is no reason to stop: the checks then say what is wrong with it.
    auto gave_up = [&](const std::string& what) {
      ++report_.records["settle waits given up"];
      Say("judged as it is: " + what);
    };
    for (int round = 1;; ++round) {
      // Unequal to begin with; both are filled by the two looks that frame the wait for
      // heartbeats.
      int64_t before = 0, after = -1;
      if (!WaitFor("the live runs to end", [&] { return LiveRunsEnded(&before); })) {
        gave_up("runs of live programs still running");
        break;
      }
      std::map<std::string, std::pair<absl::Time, int>> beats;
      // Counts the changes of a heartbeat. The first one seen may be old and brings the count from
      // -1 to 0, so more than 3 takes five different heartbeats, four intervals from first to
      // last: 4 s against the stale window of 3 s.
      for (const std::string& r : live) beats[r] = {absl::InfinitePast(), -1};
      if (!WaitFor("heartbeats and sweeps", [&] {
            bool done = true;
            for (const Doc& d : Registry()) {
              auto b = beats.find(d.id);
              if (b == beats.end()) {
                // A document under any other id belongs to an ended life and has to carry the
                // swept mark before the cluster counts as settled.
                done = done && d.swept;
              } else if (d.heartbeat != b->second.first) {
                b->second = {d.heartbeat, b->second.second + 1};
              }
            }
            for (const auto& [id, b] : beats) done = done && b.second > 3;
            return done;
          })) {
        gave_up("a live program does not beat, or a dead one is not swept");
        break;
      }
      if (!WaitFor("the live runs to end", [&] { return LiveRunsEnded(&after); })) {
        gave_up("runs of live programs still running");
        break;
      }
      // The same number before and after means that no execution was added while the heartbeats
      // were watched. With 118 before and 120 after, two runs came late, and another round gives
      // them and their sweeps the same time.
      if (after == before) break;
      Say(absl::StrCat("settle round ", round, ": ", after - before, " runs started meanwhile"));
      // Every worker has reloaded the jobs many times over by now: a disabled job that still
      // runs is a broken promise of its own, which no later check looks for.
      if (absl::Now() - all_disabled > kSettleRunsLimit) {
        return absl::StrCat(
            "runs still start ",
            absl::FormatDuration(absl::Trunc(absl::Now() - all_disabled, absl::Seconds(1))),
            " after every job was disabled; stored as enabled: ", StoredEnabledJobs());
      }
    }
    if (!WaitFor("the alerts to be delivered", [&] {
          // Comes last because alerts follow from runs that have ended. A grouped alert is
          // finished as well; only pending ones are waited for.
          auto alerts = Alerts();
          return alerts.ok() && std::none_of(alerts->begin(), alerts->end(),
                                             [](const Alert& a) { return a.status == "pending"; });
        })) {
      gave_up("alerts still pending");
    }
    Say("settled");
    return "";
  }

  // Turns the stored records into the report: first the counts, then the checks of Judge, then the
  // alerts and the state of the programs. It also runs after a failure, so it must cope with a
  // Setup that stopped half way. Without executions or claims there is nothing to judge, and it
  // stops there.
  void Judgement() {
    Collect();
    auto execs = Executions();
    auto claims = Claims();
    if (!execs.ok() || !claims.ok()) {
      report_.failure += absl::StrCat(report_.failure.empty() ? "" : "; ", "read the records: ",
                                      (!execs.ok() ? execs.error() : claims.error()).message());
      return;
    }
    auto& rec = report_.records;
    rec["executions"] = static_cast<int64_t>(execs->size());
    rec["claims"] = static_cast<int64_t>(claims->size());
    // A scheduled run counts in the phase of its due instant.
    std::map<model::ObjectID, absl::Time> due;
    for (const Claim& c : *claims) {
      due[c.execution] = c.due;
      // Claimed long after its instant: no stalled database explains that, only a claimer whose
      // clock is behind, running an instant nobody else ran (the job was off, or on another
      // schedule, or the cluster not yet up).
      const int l = LifeOf(c.runner, c.claimed, lives_);
      // The claimer's own clock wrote `claimed`, so its skew is taken off. A claim by w3 stamped
      // 12:00:10 for the instant 12:00:05 was really made at 12:00:55, which is 50 s late and over
      // the limit of 30 s.
      if (l >= 0 && c.claimed - lives_[l].skew - c.due > kLateClaim) {
        ++rec[absl::StrCat("claims made over ", absl::FormatDuration(kLateClaim),
                           " after their instant")];
      }
    }
    for (const Execution& e : *execs) {
      ++rec[absl::StrCat("executions ", e.trigger, " ", e.status)];
      if (auto d = due.find(e.id); d != due.end() && e.trigger == "schedule") {
        // Without a calm phase calm_start_ is still InfinitePast. Adding a finite length leaves it
        // there, so the window is empty and takes in no run.
        if (d->second >= calm_start_ && d->second < calm_start_ + report_.calm) ++report_.calm_runs;
        if (d->second >= chaos_start_ && d->second < chaos_start_ + report_.faulted) {
          ++report_.faulted_runs;
        }
        // A worker whose clock is behind runs, when it starts, the due instants before it that
        // nobody claimed: those before the cluster was up.
        rec["scheduled runs due before the start"] += d->second < cluster_start_;
      }
      if (e.status == "failed" && absl::StrContains(e.error, kCutOffText)) {
        ++rec["executions marked cut off"];
      }
    }
    std::set<model::ObjectID> recorded;
    for (const Execution& e : *execs) recorded.insert(e.id);
    for (const Claim& c : *claims)
      rec["claims without execution"] += !recorded.contains(c.execution);
    for (const Life& l : lives_)
      rec["sweep records"] += static_cast<int64_t>(Records(l.output, kSweepMsg).size());
    rec["program lives"] = static_cast<int64_t>(lives_.size());
    for (const Execution& e : *execs) {
      // Adding the truth value itself creates the row even when it is false, so a count of 0 still
      // shows in the report. The same goes for the rows around it.
      rec["executions timed out"] += absl::StrContains(e.error, "run timed out");
      rec["executions stopped"] += absl::StrContains(e.error, kStoppedText);
      rec["executions asked to stop"] += !e.stop_requested_by.empty();
      rec["retries"] += e.attempt > 1;
    }
    std::vector<Stop> stops;
    {
      // After a failure request threads may still be open and adding stops, so the list is copied
      // under the lock and judged outside it.
      std::lock_guard<std::mutex> lock(mu_);
      stops = stops_;
    }
    report_.checks = Judge(*execs, *claims, lives_, db_stops_, stops);
    if (auto alerts = Alerts(); !alerts.ok()) {
      report_.failure += absl::StrCat(report_.failure.empty() ? "" : "; ",
                                      "read the alerts: ", alerts.error().message());
    } else {
      for (const Alert& a : *alerts) ++rec["alerts " + a.status];
      // The receiver is missing when Setup failed before making it, and then nothing counts as
      // received.
      const std::map<std::string, int> received =
          receiver_ ? receiver_->AnsweredByKey() : std::map<std::string, int>{};
      rec["alerts received"] = static_cast<int64_t>(received.size());
      report_.checks.push_back(JudgeAlerts(*execs, *alerts, received));
    }
    // Index 2 is the check on runs of live runners marked failed, so Judge has to keep the order
    // of its list. Cases without a tag, which come from the execution records, add to none of the
    // three rows.
    for (const std::string& c : report_.checks[2].cases) {
      rec["live runners marked: clocks disagree"] += absl::StrContains(c, kSkewedTag);
      rec["live runners marked: no heartbeat for a stale window"] +=
          absl::StrContains(c, kSilentTag);
      rec["live runners marked: database stopped"] += absl::StrContains(c, kStalledTag);
    }
    // Starts from the exits that Tick noted and adds the slots that are down now. The process is
    // asked as well, since `up` is only as fresh as the last Tick.
    Check alive{"every program alive or restarted", lost_};
    for (Slot& s : slots_) {
      if (!s.up || !procs_[s.life]->Running()) {
        alive.cases.push_back(s.name + " is not running at the end");
      }
    }
    report_.checks.push_back(std::move(alive));
  }

  // Goes back from the end one newline at a time. The first step finds the newline that closes the
  // last line, so for 8 lines the loop takes nine steps and returns what follows the ninth
  // newline. Shorter output is returned whole.
  static std::string Tail(const std::string& output, size_t lines = 8) {
    if (output.empty()) return output;  // a program that has not written yet
    size_t pos = output.size();
    for (size_t n = 0; n <= lines && pos > 0; ++n) {
      pos = output.rfind('\n', pos - 1);
      if (pos == std::string::npos) return output;
    }
    return output.substr(pos + 1);
  }
  std::string Tails() {
    std::string out;
    for (const Slot& s : slots_) {
      if (s.life >= 0) absl::StrAppend(&out, "--- ", s.name, ":\n", Tail(procs_[s.life]->Output()));
    }
    return out;
  }

  const Options opts_;
  std::mt19937_64 rng_;
  Report report_;
  absl::Time start_ = absl::InfinitePast();
  absl::Time cluster_start_ = absl::InfinitePast();
  absl::Time calm_start_ = absl::InfinitePast();
  absl::Time chaos_start_ = absl::InfinitePast();
  std::unique_ptr<testutil::PrivateFerretDB> db_;
  bool db_stopped_ = false;
  // In real time, one entry per stop; the last one has an open end while the database is stopped.
  std::vector<Span> db_stops_;
  absl::Time db_resume_at_ = absl::InfinitePast();
  config::Config cfg_;
  mongo::Databases dbs_;
  std::unique_ptr<SlowSource> source_;
  std::unique_ptr<alerts::testing::WebhookReceiver> receiver_;
  std::vector<JobState> jobs_;
  std::vector<Slot> slots_;  // the workers, then the api
  // One entry per start of a program, in order and never removed, so an index stays good for the
  // whole run.
  std::vector<Life> lives_;
  std::vector<std::unique_ptr<testutil::Process>> procs_;  // one per life
  std::vector<std::string> lost_;                          // programs that ended by themselves
  std::string token_;
  std::mutex mu_;            // guards report_.actions and stops_ against the request threads
  std::vector<Stop> stops_;  // the stops the api took
  std::atomic<int> pending_{0};
  std::vector<std::thread> requests_;
};

std::string Described(const Execution& e) {
  return absl::StrCat(e.trigger, " execution ", e.id.Hex(), " of job ", e.job.Hex(), " by ",
                      e.runner, " (", e.status, e.error.empty() ? "" : ": " + e.error, ")");
}

// A first attempt's number is stored as absent.
int64_t AttemptOf(int64_t stored) { return std::max<int64_t>(stored, 1); }

// The first attempt of the runs an attempt belongs to: its own id for a first attempt.
model::ObjectID ChainOf(const Execution& e) {
  return AttemptOf(e.attempt) == 1 ? e.id : e.first_attempt;
}

// Looks from both sides. Each stop that the api took must show on its execution, and each
// execution that ended as stopped must have been asked, must name the one who asked and must not
// have been retried. A run that finished or was cut off before its runner saw the request is
// accepted.
Check JudgeStops(const std::vector<Execution>& executions, const std::vector<Stop>& stops) {
  Check check{"every stop ended its run once", {}};
  std::map<model::ObjectID, const Execution*> by_id;
  for (const Execution& e : executions) by_id[e.id] = &e;
  for (const Stop& stop : stops) {
    auto it = by_id.find(stop.execution);
    if (it == by_id.end()) {
      check.cases.push_back(absl::StrCat("the stop of ", stop.execution.Hex(),
                                         " was taken, but no such execution is stored"));
      continue;
    }
    const Execution& e = *it->second;
    if (e.stop_requested_by.empty()) {
      check.cases.push_back(
          absl::StrCat(Described(e), " was asked to stop, which it does not say"));
    } else if (stop.marked && (e.status != "failed" || !absl::StrContains(e.error, kStoppedText))) {
      check.cases.push_back(
          absl::StrCat(Described(e), " was marked stopped by the api, which it does not say"));
    }
  }
  // The retries by their first attempt, to find one that follows a stopped attempt.
  std::map<std::pair<model::ObjectID, int64_t>, const Execution*> chain;
  for (const Execution& e : executions) {
    const model::ObjectID first = ChainOf(e);
    chain[{first, AttemptOf(e.attempt)}] = &e;
  }
  for (const Execution& e : executions) {
    const bool ended_stopped = e.status == "failed" && absl::StrContains(e.error, kStoppedText);
    if (e.stop_requested_by.empty()) {
      if (ended_stopped) {
        check.cases.push_back(absl::StrCat(Described(e), " ended stopped, but nobody asked"));
      }
      continue;
    }
    const std::string what = absl::StrCat(Described(e), ", asked to stop by ", e.stop_requested_by);
    if (e.status == "running") {
      check.cases.push_back(what + ", is still running");
      continue;
    }
    if (!ended_stopped) continue;  // it ended, or was cut off, before its runner saw the request
    // The error has to carry the same name as the request: asked by `admin`, it must contain "run
    // stopped by admin".
    if (!absl::StrContains(e.error, kStoppedText + e.stop_requested_by)) {
      check.cases.push_back(what + ", names another");
    }
    const model::ObjectID first = ChainOf(e);
    // A retry has the same first attempt and the next number, so a stopped attempt 2 with a stored
    // attempt 3 under the same first id is a case.
    if (auto next = chain.find({first, AttemptOf(e.attempt) + 1}); next != chain.end()) {
      check.cases.push_back(absl::StrCat(what, ", was retried by ", next->second->id.Hex()));
    }
  }
  return check;
}

// Fills two checks together because they need the same indexes. `attempts` gets every attempt that
// was stored twice, looked up by due instant through the claims and by first attempt through the
// executions. `retries` gets each later attempt that does not lead back to a proper first attempt
// or does not follow a failed one.
void JudgeAttempts(const std::vector<Execution>& executions, const std::vector<Claim>& claims,
                   Check& attempts, Check& retries) {
  std::map<model::ObjectID, const Claim*> claim_of;
  for (const Claim& c : claims) claim_of[c.execution] = &c;
  std::map<model::ObjectID, const Execution*> by_id;
  for (const Execution& e : executions) by_id[e.id] = &e;
  // The attempt number is part of the key because a retry has the due instant of its first
  // attempt; without it every retry would look like a second run. Under one key two ids mean that
  // the attempt ran twice.
  std::map<std::tuple<model::ObjectID, absl::Time, int64_t>, std::vector<std::string>> by_due;
  std::map<std::pair<model::ObjectID, int64_t>, std::vector<std::string>> by_first;
  std::map<std::pair<model::ObjectID, int64_t>, const Execution*> chain;
  for (const Execution& e : executions) {
    const int64_t n = AttemptOf(e.attempt);
    const model::ObjectID first = ChainOf(e);
    by_first[{first, n}].push_back(e.id.Hex());
    chain[{first, n}] = &e;
    // Manual runs have been indexed by first attempt by now; what follows concerns claims, which
    // are looked up for scheduled runs only.
    if (e.trigger != "schedule") continue;
    auto c = claim_of.find(e.id);
    if (c == claim_of.end()) continue;  // the claims' own check tells it
    if (AttemptOf(c->second->attempt) != n) {
      attempts.cases.push_back(absl::StrCat(Described(e), ", attempt ", n,
                                            ", is named by the claim ", c->second->key,
                                            " of attempt ", AttemptOf(c->second->attempt)));
    }
    by_due[{c->second->job, c->second->due, n}].push_back(e.id.Hex());
  }
  for (const auto& [key, ids] : by_due) {
    if (ids.size() < 2) continue;
    attempts.cases.push_back(
        absl::StrCat("job ", std::get<0>(key).Hex(), " due ", Stamp(std::get<1>(key)), " attempt ",
                     std::get<2>(key), " ran ", ids.size(), " times: ", absl::StrJoin(ids, " ")));
  }
  for (const auto& [key, ids] : by_first) {
    if (ids.size() < 2) continue;
    attempts.cases.push_back(absl::StrCat("attempt ", key.second, " after ", key.first.Hex(),
                                          " ran ", ids.size(),
                                          " times: ", absl::StrJoin(ids, " ")));
  }

  for (const Execution& e : executions) {
    const int64_t n = AttemptOf(e.attempt);
    if (n == 1) {
      // A first attempt must leave the member empty, since ChainOf takes its own id as the start
      // of the chain.
      if (!e.first_attempt.IsZero()) {
        retries.cases.push_back(absl::StrCat(Described(e), " is a first attempt naming ",
                                             e.first_attempt.Hex(), " as its first"));
      }
      continue;
    }
    const std::string what = absl::StrCat(Described(e), ", attempt ", n);
    if (e.trigger != "schedule") retries.cases.push_back(what + ", is a retry of a manual run");
    auto first = by_id.find(e.first_attempt);
    if (first == by_id.end()) {
      retries.cases.push_back(
          absl::StrCat(what, ", names ", e.first_attempt.Hex(), ", which is no stored execution"));
      continue;
    }
    const Execution& f = *first->second;
    // Every retry names the first attempt and not the one before it. An attempt 3 that names
    // attempt 2 fails here, because the execution it names is no first attempt.
    if (f.job != e.job || AttemptOf(f.attempt) != 1 || !f.first_attempt.IsZero()) {
      retries.cases.push_back(absl::StrCat(what, ", names ", Described(f), ", attempt ",
                                           AttemptOf(f.attempt),
                                           ", which is no first attempt of its job"));
      continue;
    }
    // Compared only when both claims are there; the check on due instants reports a scheduled run
    // without one.
    auto mine = claim_of.find(e.id), theirs = claim_of.find(f.id);
    if (mine != claim_of.end() && theirs != claim_of.end() &&
        mine->second->due != theirs->second->due) {
      retries.cases.push_back(absl::StrCat(what, " is due ", Stamp(mine->second->due),
                                           ", its first attempt ", Stamp(theirs->second->due)));
    }
    // An attempt 3 needs a stored attempt 2 of the same chain, and that one must have failed. A
    // success followed by a retry is a case.
    auto before = chain.find({e.first_attempt, n - 1});
    if (before == chain.end()) {
      retries.cases.push_back(absl::StrCat(what, ", follows no stored attempt ", n - 1));
    } else if (before->second->status != "failed") {
      retries.cases.push_back(
          absl::StrCat(what, ", follows ", Described(*before->second), ", which did not fail"));
    }
  }
}

}  // namespace

// Reads a line of key=value pairs, so `level=INFO msg="a b" n=3` gives three entries. One
// malformed pair or a missing `msg` makes the whole result empty, which is how output that is no
// log record drops out. A repeated key keeps its last value.
std::map<std::string, std::string> ParseLogLine(std::string_view line) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  std::string key, value;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    // A bare word has no '=' after it, so ordinary prose is given up at its first word.
    if (!ReadToken(line, i, true, key) || i >= line.size() || line[i] != '=') return {};
    ++i;
    if (!ReadToken(line, i, false, value)) return {};
    out[key] = value;
  }
  if (!out.contains("msg")) return {};
  return out;
}

// Finds the life of `runner` that `stamp` falls into, as an index, or -1. Unless `real` is set the
// stamp is by the program's own clock, and its skew is taken off first. An id that only one life
// carries gives that life whatever the stamp says; times decide only between lives that share an
// id.
int LifeOf(const std::string& runner, absl::Time stamp, const std::vector<Life>& lives, bool real) {
  int found = -1, named = 0, only = -1;
  for (size_t i = 0; i < lives.size(); ++i) {
    const Life& l = lives[i];
    if (l.runner != runner) continue;
    ++named;
    only = static_cast<int>(i);
    const absl::Time at = real ? stamp : stamp - l.skew;
    // Stored times lose what is below a millisecond. A life started at 5.0007 s may write a stamp
    // at 5.0009 s that is stored as 5.000 s, which would lie before its start without the slack.
    if (at < l.started - kStampSlack) continue;
    if (l.ended && at > *l.ended + kStampSlack) continue;
    // Of two lives that touch at a restart, the later one started before the stamp.
    if (found < 0 || l.started > lives[found].started) found = static_cast<int>(i);
  }
  return named == 1 ? only : found;
}

// Holds the records against the claims and the lives and returns eight checks in a fixed order.
// Each case is one violation in words, so an empty check has passed. Executions come first, then
// the sweeps that the programs logged, then the stops and the attempts.
std::vector<Check> Judge(const std::vector<Execution>& executions, const std::vector<Claim>& claims,
                         const std::vector<Life>& lives, const std::vector<Span>& database_stops,
                         const std::vector<Stop>& stops) {
  Check once{"each due instant ran at most once", {}};
  Check running{"nothing running without a live runner", {}};
  Check marked{"no live runner's run marked failed", {}};
  Check ended{"every run of a live runner ended", {}};
  Check known{"every record has a known runner", {}};
  auto life_name = [&](int l) {
    return absl::StrCat(lives[l].runner, " (", lives[l].slot, " life started ",
                        Stamp(lives[l].started), ")");
  };

  std::map<model::ObjectID, std::vector<const Claim*>> by_execution;
  for (const Claim& c : claims) by_execution[c.execution].push_back(&c);
  for (const Execution& e : executions) {
    const std::string what = absl::StrCat(e.trigger, " execution ", e.id.Hex(), " of job ",
                                          e.job.Hex(), " by ", e.runner, " (", e.status, ")");
    if (e.trigger == "schedule") {
      auto it = by_execution.find(e.id);
      const size_t n = it == by_execution.end() ? 0 : it->second.size();
      // Exactly one claim has to name a scheduled execution. With none it ran without having won
      // its instant, and with two it stands for two of them.
      if (n != 1) {
        std::string keys;
        if (n > 0) {
          for (const Claim* c : it->second) absl::StrAppend(&keys, " ", c->key);
        }
        once.cases.push_back(absl::StrCat(what, " is named by ", n, " claims", keys));
      } else if (it->second[0]->job != e.job) {
        once.cases.push_back(
            absl::StrCat(what, " is named by the claim ", it->second[0]->key, " of another job"));
      }
    }
    const int l = LifeOf(e.runner, e.created, lives);
    if (l < 0) {
      known.cases.push_back(
          absl::StrCat(what, ", created ", Stamp(e.created), ", belongs to no life of the run"));
      continue;
    }
    // The same status breaks one of two promises: an ended life left the run behind and nobody
    // marked it, or a live one has not finished it.
    if (e.status == "running") {
      if (lives[l].ended) {
        running.cases.push_back(absl::StrCat(what, " is running; its runner ", life_name(l),
                                             " ended at ", Stamp(*lives[l].ended)));
      } else {
        ended.cases.push_back(absl::StrCat(what, " is still running"));
      }
    }
    // Only a life that Kill ended may have runs marked as cut off. A program that exited by itself
    // counts as a violation like a live one, and the text tells the two apart.
    if (e.status == "failed" && absl::StrContains(e.error, kCutOffText) && !lives[l].killed) {
      marked.cases.push_back(absl::StrCat(what, " of ", life_name(l),
                                          lives[l].ended ? ", which ended by itself" : ", alive",
                                          ", is marked \"", e.error, "\""));
    }
  }

  // The markings the sweepers logged: a live runner's heartbeat judged stale.
  for (size_t s = 0; s < lives.size(); ++s) {
    for (auto& rec : Records(lives[s].output, kSweepMsg)) {
      const auto logged = ParseLogTime(rec["time"]);
      const auto beat = ParseLogTime(rec["lastHeartbeat"]);
      const std::string what =
          absl::StrCat(lives[s].runner, " marked ", rec["count"], " runs of ", rec["runner"],
                       " (last heartbeat ", rec["lastHeartbeat"], ") at ", rec["time"]);
      if (!logged || !beat) {
        known.cases.push_back(what + ": times not readable");
        continue;
      }
      // The marker's own clock wrote the log time, so its skew is taken off. The heartbeat carries
      // the server's time and stays as it is, which is why LifeOf is called with `real` below.
      const absl::Time at = *logged - lives[s].skew;
      // The record names the runner by its name and, since runner ids name the start, by its id.
      const std::string runner = rec.contains("runnerId") ? rec["runnerId"] : rec["runner"];
      const int owner = LifeOf(runner, *beat, lives, /*real=*/true);
      if (owner < 0) {
        known.cases.push_back(what + ": no life of the run wrote that heartbeat");
        continue;
      }
      // A marking after its owner's end is what sweeping is for. Before the end, or without one,
      // the owner was alive and the marking is a case.
      if (!lives[owner].ended || at < *lives[owner].ended) {
        auto age = [](absl::Duration d) {
          return absl::FormatDuration(absl::Trunc(d, absl::Milliseconds(100)));
        };
        // Why a heartbeat last written at `beat` looked stale at `now` (both real times).
        auto why = [&](absl::Time beat, absl::Time now) {
          // The order decides. An age below the window in real time leaves only the clocks as a
          // reason. Otherwise a database stop that overlaps the time since the beat explains it:
          // beat 12:00:00, judged 12:00:05, stopped from 12:00:01 to 12:00:04. What remains is a
          // runner that was silent.
          if (now - beat < kStaleWindow) return kSkewedTag;
          for (const Span& stop : database_stops) {
            if (stop.from < now && stop.to > beat) return kStalledTag;
          }
          return kSilentTag;
        };
        // Heartbeats carry the database server's time, which is the real one here.
        const absl::Duration real_age = at - *beat;
        // Both ages are shown because they can differ widely: to a marker whose clock is 45 s
        // behind, a heartbeat that is really 5 s old has an age of -40 s.
        marked.cases.push_back(absl::StrCat(
            what, ": ", life_name(owner), " was alive then; its heartbeat was ", age(real_age),
            " old (", age(*logged - *beat), " by the marker's clock): ", why(at - real_age, at)));
      }
    }
  }
  Check stopped = JudgeStops(executions, stops);
  Check attempts{"no attempt ran twice", {}};
  Check retries{"retries name their first attempt", {}};
  JudgeAttempts(executions, claims, attempts, retries);
  return {std::move(once),  std::move(running), std::move(marked),   std::move(ended),
          std::move(known), std::move(stopped), std::move(attempts), std::move(retries)};
}

// A failed run needs exactly one alert of a failure kind, either grouped or sent, and a sent one
// must also have been answered by the receiver. A run that did not fail must have none. The other
// way round, every key that the receiver got must be stored.
Check JudgeAlerts(const std::vector<Execution>& executions, const std::vector<Alert>& alerts,
                  const std::map<std::string, int>& received) {
  Check check{"each failed run has one alert delivered or grouped", {}};
  static const std::set<std::string> kFailures = {"run_failed", "run_timed_out", "run_stopped"};
  std::map<model::ObjectID, std::vector<const Alert*>> of_run;
  std::set<std::string> stored;
  for (const Alert& a : alerts) {
    // Kept for every kind of alert, so that a delivered one of another kind does not look unknown
    // in the last loop.
    stored.insert(a.key);
    if (kFailures.contains(a.kind)) of_run[a.execution].push_back(&a);
  }
  for (const Execution& e : executions) {
    auto it = of_run.find(e.id);
    static const std::vector<const Alert*> kNone;
    const std::vector<const Alert*>& mine = it == of_run.end() ? kNone : it->second;
    if (e.status != "failed") {
      for (const Alert* a : mine) {
        check.cases.push_back(absl::StrCat(Described(e), " has the alert ", a->key));
      }
      continue;
    }
    if (mine.size() != 1) {
      const std::string keys =
          absl::StrJoin(mine, " ", [](std::string* out, const Alert* a) { out->append(a->key); });
      check.cases.push_back(absl::StrCat(Described(e), " has ", mine.size(), " alerts ", keys));
      continue;
    }
    const Alert& a = *mine.front();
    // A grouped alert was folded into another, so its own key is not looked for at the receiver.
    if (a.status == "grouped") continue;
    if (a.status != "sent") {
      check.cases.push_back(absl::StrCat(Described(e), ": its alert ", a.key, " is ", a.status));
    } else if (!received.contains(a.key)) {
      check.cases.push_back(absl::StrCat(Described(e), ": its alert ", a.key,
                                         " is sent, but the receiver never answered it"));
    }
  }
  // How often a key arrived is shown but not judged, so a delivery that was repeated passes.
  for (const auto& [key, n] : received) {
    if (!stored.contains(key)) {
      check.cases.push_back(absl::StrCat("the receiver got ", key, " (", n,
                                         " times), which the outbox does not hold"));
    }
  }
  return check;
}

std::string SkewUnavailable() { return testutil::FakeTimeUnavailable(); }

// By the time the caller has the report, the Scenario's destructor has killed the programs and
// joined the request threads.
Report Run(const Options& options) {
  Scenario s(options);
  return s.Go();
}

// Writes the report as plain text: the rates, the counts of actions and records, and each check
// with its number of violations. A phase of no length has the rate 0, which avoids a division by
// zero.
std::string Format(const Report& r) {
  std::ostringstream out;
  out << "chaos seed " << r.seed << ", faults for " << absl::FormatDuration(r.faulted) << "\n";
  if (!r.failure.empty()) out << "FAILED: " << r.failure << "\n";
  auto per_minute = [](int64_t n, absl::Duration d) {
    return d > absl::ZeroDuration() ? static_cast<double>(n) / absl::ToDoubleMinutes(d) : 0.0;
  };
  const double faulted = per_minute(r.faulted_runs, r.faulted);
  out << absl::StrFormat("scheduled runs: %d under faults (%.1f a minute)", r.faulted_runs,
                         faulted);
  if (r.calm > absl::ZeroDuration()) {
    // With 40 runs in 2 minutes of faults and 30 in a calm minute the rates are 20 and 30, and the
    // ratio printed is 0.67. A calm phase without runs gives the ratio 0.
    const double calm = per_minute(r.calm_runs, r.calm);
    out << absl::StrFormat(", %d calm over %s (%.1f a minute); under faults / calm: %.2f",
                           r.calm_runs, absl::FormatDuration(r.calm), calm,
                           calm > 0 ? faulted / calm : 0.0);
  }
  out << "\n";
  out << "actions:\n";
  for (const auto& [k, v] : r.actions) out << absl::StrFormat("  %-32s %6d\n", k, v);
  out << "records:\n";
  for (const auto& [k, v] : r.records) out << absl::StrFormat("  %-32s %6d\n", k, v);
  out << "checks (violations):\n";
  for (const Check& c : r.checks) {
    out << absl::StrFormat("  %-40s %6d\n", c.name, c.cases.size());
    // The number above is complete but at most five cases are printed: of 12 the first five
    // appear, followed by "... 7 more".
    for (size_t i = 0; i < c.cases.size() && i < 5; ++i) out << "      " << c.cases[i] << "\n";
    if (c.cases.size() > 5) out << "      ... " << c.cases.size() - 5 << " more\n";
  }
  return out.str();
}

}  // namespace sc::chaos
