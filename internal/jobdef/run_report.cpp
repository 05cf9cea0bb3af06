/*
 * Carries a handler's progress and result from the reporting call to JSON. RunBoard keeps only the
 * latest of each under one mutex, while ProgressJSON and ResultJSON build their texts through
 * shared helpers that end in Finish.
 */
#include "internal/jobdef/run_report.h"

#include <utility>

#include "pkg/json/encode.h"

namespace sc::jobdef {

void ReportProgress(const std::shared_ptr<RunReporter>& r, Progress progress) {
  if (r) r->ReportProgress(std::move(progress));
}

void ReportResult(const std::shared_ptr<RunReporter>& r, RunCounts result) {
  if (r) r->ReportResult(std::move(result));
}

namespace {

// Counts become members of the object already open, beside its fixed ones. In ProgressJSON a count
// named "done" would thus repeat a key, and Finish would give up the whole text.
void WriteCounts(json::Writer& w, const std::vector<Count>& counts) {
  for (const Count& c : counts) w.Key(c.name).Int(c.value);
}

void WriteParts(json::Writer& w, const std::vector<PartCounts>& parts) {
  // Without parts the member is left out, not written as an empty array.
  if (parts.empty()) return;
  w.Key("parts").BeginArray();
  for (const PartCounts& p : parts) {
    w.BeginObject().Key("name").String(p.name);
    WriteCounts(w, p.counts);
    w.EndObject();
  }
  w.EndArray();
}

model::JsonObject Finish(json::Writer w) {
  Result<std::string> text = std::move(w).Finish();
  // Only a name written twice or a rate that is no number could spoil the text: none is better
  // than a broken member.
  return text.ok() ? model::JsonObject{*std::move(text)} : model::JsonObject{};
}

}  // namespace

model::JsonObject ProgressJSON(const Progress& p, double rate) {
  json::Writer w;
  w.BeginObject().Key("done").Int(p.done).Key("total").Int(p.total).Key("unit").String(p.unit);
  w.Key("rate").Double(rate);
  WriteCounts(w, p.counts);
  WriteParts(w, p.parts);
  w.EndObject();
  return Finish(std::move(w));
}

model::JsonObject ResultJSON(const RunCounts& r) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, text] : r.texts) w.Key(name).String(text);
  WriteCounts(w, r.counts);
  WriteParts(w, r.parts);
  w.EndObject();
  return Finish(std::move(w));
}

void RunBoard::ReportProgress(Progress progress) {
  std::lock_guard lock(mu_);
  s_.progress = std::move(progress);
  s_.has_progress = true;
  // Raised under the same lock as the data, so a snapshot's number always matches its contents.
  ++s_.changes;
}

void RunBoard::ReportResult(RunCounts result) {
  std::lock_guard lock(mu_);
  s_.result = std::move(result);
  s_.has_result = true;
  ++s_.changes;
}

RunBoard::Snapshot RunBoard::Read() const {
  // Returns a copy, so the caller can encode it without holding up reporters.
  std::lock_guard lock(mu_);
  return s_;
}

}  // namespace sc::jobdef
