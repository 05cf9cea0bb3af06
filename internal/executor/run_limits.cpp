/*
 * Limits how many runs go at once and holds the default time limit, both read from the global
 * config. RunLimitsReader fetches the config text, ParseRunLimits turns it into values, and
 * RunLimits::Set puts them in force. A run calls Take for a Place, whose destruction gives it back
 * through GiveBack. One mutex guards the values and the count of runs going.
 */
#include "internal/executor/run_limits.h"

#include <cmath>
#include <utility>

#include "pkg/json/parse.h"
#include "pkg/timeutil/duration.h"

namespace sc::executor {
namespace {

// Beyond these a member is surely a typing slip, not a limit anyone means.
constexpr double kMostRuns = 1e6;
// Both bounds are exact as doubles and fit the integer types they are later cast to.
constexpr double kMostSeconds = 1e9;

// A whole number in [0, most]; none with a problem named otherwise.
std::optional<double> WholeNumber(const json::Object& config, std::string_view name, double most,
                                  std::vector<std::string>& problems) {
  const json::Value* v = config.Find(name);
  if (v == nullptr) return std::nullopt;
  // The type is tested first, as the number is read only if there is one. 2.5 fails because its
  // floor is 2.
  if (!v->is_number() || v->as_number() < 0 || v->as_number() > most ||
      std::floor(v->as_number()) != v->as_number()) {
    // The cast prints 1000000 instead of 1000000.000000.
    problems.push_back(std::string(name) + " is not a whole number from 0 to " +
                       std::to_string(static_cast<int64_t>(most)));
    return std::nullopt;
  }
  return v->as_number();
}

std::string Describe(const RunLimitValues& v) {
  return (v.max_runs ? std::to_string(*v.max_runs) : std::string("no limit")) + " runs at once, " +
         (v.default_timeout ? timeutil::FormatDuration(*v.default_timeout)
                            : std::string("no default timeout"));
}

}  // namespace

const Error kNoPlace =
    Error::New("the most runs at once are going (the global config's maxConcurrentJobs)");

// A member that is not usable adds a problem and leaves its own limit unset; the other is still
// read. Zero is valid and means no limit.
ParsedRunLimits ParseRunLimits(std::string_view config_text) {
  ParsedRunLimits out;
  Result<json::Value> parsed = json::Parse(config_text);
  if (!parsed.ok() || !parsed->is_object()) {
    out.problems.emplace_back("the text is not a JSON object");
    return out;
  }
  const json::Object& config = parsed->as_object();
  if (std::optional<double> n = WholeNumber(config, "maxConcurrentJobs", kMostRuns, out.problems);
      n && *n > 0) {
    out.values.max_runs = static_cast<size_t>(*n);
  }
  if (std::optional<double> s =
          WholeNumber(config, "defaultTimeoutSeconds", kMostSeconds, out.problems);
      s && *s > 0) {
    out.values.default_timeout = absl::Seconds(static_cast<int64_t>(*s));
  }
  return out;
}

RunLimits::Place& RunLimits::Place::operator=(Place&& other) noexcept {
  // Without this test a self-move would give back a place still in use.
  if (this != &other) {
    if (limits_ != nullptr) limits_->GiveBack();
    // Emptying the source ensures that a place is given back once.
    limits_ = std::exchange(other.limits_, nullptr);
  }
  return *this;
}

RunLimits::Place::~Place() {
  if (limits_ != nullptr) limits_->GiveBack();
}

// Lowering the limit stops no run: with 5 going and a new limit of 2, the next place comes free
// when 1 is left.
void RunLimits::Set(const RunLimitValues& values) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    values_ = values;
  }
  // A higher limit (or none) lets waiting runs go.
  freed_.notify_all();
}

RunLimitValues RunLimits::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_;
}

size_t RunLimits::Going() const {
  std::lock_guard<std::mutex> lock(mu_);
  return going_;
}

Result<RunLimits::Place> RunLimits::Take(const Context& ctx, bool wait) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (!wait && values_.max_runs && going_ >= *values_.max_runs) return kNoPlace;
  // The context cannot wake the wait, so the wait looks at it often; a run that waits here
  // waits for another to end, which takes far longer than this.
  while (values_.max_runs && going_ >= *values_.max_runs) {
    if (Error err = ctx.Err()) return err;
    // Releases the mutex while waiting, so that GiveBack and Set can get in.
    freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (Error err = ctx.Err()) return err;
  // Counted under the same lock as the check, so two callers cannot both take the last place. The
  // Place keeps a plain pointer to this object, which must outlive it.
  ++going_;
  return Place(this);
}

void RunLimits::GiveBack() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --going_;
  }
  // One place came free, so one waiter is enough.
  freed_.notify_one();
}

RunLimitsReader::RunLimitsReader(std::shared_ptr<const store::GlobalConfigStore> store,
                                 std::shared_ptr<RunLimits> limits,
                                 std::shared_ptr<log::Logger> logger)
    : store_(std::move(store)), limits_(std::move(limits)), logger_(std::move(logger)) {}

void RunLimitsReader::ReadOnce(const Context& ctx) {
  Result<model::GlobalConfig> config = store_->Get(ctx, "scheduler");
  // A failed read keeps the limits in force.
  if (!config.ok()) {
    logger_->Warn("global config read failed", {{"error", config.error()}});
    return;
  }
  const ParsedRunLimits parsed = ParseRunLimits(config->config);
  std::lock_guard<std::mutex> lock(mu_);
  // Problems are logged once per text, not at each read.
  if (config->config != last_text_) {
    for (const std::string& problem : parsed.problems) {
      logger_->Warn("global config member not usable",
                    {{"key", "scheduler"}, {"problem", problem}});
    }
    last_text_ = config->config;
  }
  const RunLimitValues before = limits_->Get();
  // The first read sets and logs the limits even if they equal the defaults.
  if (first_ || parsed.values != before) {
    limits_->Set(parsed.values);
    logger_->Info("run limits changed", {{"limits", Describe(parsed.values)}});
    first_ = false;
  }
}

}  // namespace sc::executor
