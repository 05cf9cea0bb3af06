// The instances of the meta database's heartbeats, each with whether it counts as live and the
// runs it has going.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/router/endpoints.h"
#include "pkg/json/json.h"

namespace sc::router {
namespace {

// Whether the instance counts as live, by the rule that a stop and an overlap policy apply: the
// heartbeat read against the database server's clock. Without a liveness check (a router built
// without one) only a swept instance counts as stopped.
Result<bool> Live(const RouterDeps& deps, const Call& call, const model::InstanceRecord& r) {
  if (r.swept) return false;
  if (!deps.runner_gone) return true;
  auto gone = deps.runner_gone(call.ctx, r.id);
  if (!gone.ok()) return gone.error();
  return !*gone;
}

}  // namespace

Answer ListInstances(const RouterDeps& deps, const Call& call) {
  if (!deps.instance_store) return ErrorAnswer(503, "the instances are not available");
  auto instances = deps.instance_store->ListInstances(call.ctx);
  if (!instances.ok()) return ErrorAnswer(500, instances.error());
  std::sort(instances->begin(), instances->end(),
            [](const model::InstanceRecord& a, const model::InstanceRecord& b) {
              return std::tie(a.kind, a.name, b.started_at) <
                     std::tie(b.kind, b.name, a.started_at);
            });
  auto running = deps.execution_store->Running(call.ctx);
  if (!running.ok()) return ErrorAnswer(500, running.error());
  std::map<std::string, std::vector<const model::JobExecution*>> by_runner;
  std::vector<model::ObjectID> job_ids;
  for (const model::JobExecution& e : *running) {
    by_runner[e.runner_id].push_back(&e);
    job_ids.push_back(e.job_config_id);
  }
  JobNameMap names;
  if (!job_ids.empty()) {
    auto labels = deps.job_config_store->Labels(call.ctx, job_ids);
    if (!labels.ok()) return ErrorAnswer(500, labels.error());
    for (const model::JobConfig& j : *labels) names[j.id.Hex()] = j.name;
  }

  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const model::InstanceRecord& r : *instances) {
    auto live = Live(deps, call, r);
    if (!live.ok()) return ErrorAnswer(500, live.error().Wrap("check the instance"));
    w.BeginObject();
    w.Key("id").String(r.id);
    w.Key("kind").String(r.kind);
    w.Key("name").String(r.name);
    w.Key("host").String(r.host);
    w.Key("zone").String(r.zone);
    w.Key("startedAt").String(FormatRequiredTime(r.started_at, call.times));
    w.Key("lastHeartbeat").String(FormatRequiredTime(r.heartbeat_at, call.times));
    w.Key("live").Bool(*live);
    w.Key("runs").BeginArray();
    if (auto it = by_runner.find(r.id); it != by_runner.end()) {
      for (const model::JobExecution* e : it->second) {
        w.BeginObject();
        w.Key("id").String(e->id.Hex());
        w.Key("jobConfigId").String(e->job_config_id.Hex());
        w.Key("jobName").String(JobDisplayName(names, e->job_config_id));
        w.Key("startedAt").String(FormatTime(e->started_at, call.times));
        w.EndObject();
      }
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray().EndObject();
  return JSONAnswer(200, w.text());
}

}  // namespace sc::router
