/*
 * Settles who runs a due job with one insert and no read beforehand: the text from RunClaimKey
 * becomes the document's `_id`, and a duplicate-key error is the answer "taken". Claim and Get
 * must build that key alike, or a stored claim could not be found again. ListForJob and
 * DeleteDueBefore go by the stored jobConfigId and dueAt members instead. Whatever is read back
 * passes through one shared codec.
 */
#include "internal/store/mongo/run_claim_store.h"

#include "absl/strings/str_cat.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/errors.h"
#include "internal/store/mongo/store_internal.h"

namespace sc::mongo {

using model::RunClaim;
namespace {

// A claim's `_id` is not a member: it is made from the job and the due time (RunClaimKey).
const RecordCodec<RunClaim>& Codec() {
  // Built on the first call and then shared; C++ makes that first initialization safe between
  // threads. DeleteDueBefore and ListForJob repeat the names "dueAt" and "jobConfigId" in their
  // filters and sort, so a rename here must be made there too.
  static const RecordCodec<RunClaim> kCodec{
      {"jobConfigId", &RunClaim::job_config_id}, {"dueAt", &RunClaim::due_at},
      {"runnerId", &RunClaim::runner_id},        {"executionId", &RunClaim::execution_id},
      {"claimedAt", &RunClaim::claimed_at},      {"attempt", &RunClaim::attempt},
  };
  return kCodec;
}

Result<RunClaim> DecodeRunClaim(const bson_t& doc) { return Codec().Decode(doc); }

}  // namespace

std::string RunClaimKey(const model::ObjectID& job, absl::Time due, int64_t attempt) {
  // A first attempt keeps the key claims had before retries, so that those stay readable.
  if (attempt <= 1) return absl::StrCat(job.Hex(), "@", absl::ToUnixMillis(due));
  // The suffix gives each retry a claim of its own: attempt 3 of a run due at 1700000000123 ends
  // in "@1700000000123#3", while attempts 0 and 1 share the bare key.
  return absl::StrCat(job.Hex(), "@", absl::ToUnixMillis(due), "#", attempt);
}

std::shared_ptr<RunClaimStore> NewRunClaimStore(const Database& meta) {
  return std::make_shared<RunClaimStore>(meta);
}

Result<bool> RunClaimStore::Claim(const Context& ctx, const RunClaim& c) const {
  BsonPtr doc = NewDoc();
  AppendString(doc.get(), "_id", RunClaimKey(c.job_config_id, c.due_at, c.attempt));
  bson_concat(doc.get(), Codec().Encode(c).get());
  auto inserted = coll_.InsertOne(ctx, *doc.get());
  if (inserted.ok()) return true;
  // False can also mean that this caller's own earlier insert landed although it reported an
  // error; the runnerId and executionId read through Get tell the two apart.
  if (inserted.error().Is(kErrDuplicateKey)) return false;
  return inserted.error();
}

Result<std::optional<RunClaim>> RunClaimStore::Get(const Context& ctx, const model::ObjectID& job,
                                                   absl::Time due, int64_t attempt) const {
  ScopedBson filter;
  AppendString(filter.get(), "_id", RunClaimKey(job, due, attempt));
  return internal::FindFirst<RunClaim>(coll_, ctx, *filter.get(), FindOptions{}, DecodeRunClaim);
}

Result<int64_t> RunClaimStore::DeleteDueBefore(const Context& ctx, absl::Time cutoff,
                                               int64_t limit) const {
  ScopedBson filter;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "dueAt", &range);
  // The bound is strict, so a claim due exactly at the cutoff stays.
  AppendTime(&range, "$lt", cutoff);
  bson_append_document_end(filter.get(), &range);
  return internal::DeleteFirst(coll_, ctx, *filter.get(), limit);
}

Result<std::vector<RunClaim>> RunClaimStore::ListForJob(const Context& ctx,
                                                        const model::ObjectID& job) const {
  RunClaim of_job;
  // The record only carries the job id into the codec, which then writes the filter's member in
  // the same form as the stored one.
  of_job.job_config_id = job;
  ScopedBson filter;
  Codec().Append(filter.get(), of_job, {"jobConfigId"});
  return internal::FindSorted<RunClaim>(coll_, ctx, *filter.get(), internal::SortBy{"dueAt", 1},
                                        DecodeRunClaim);
}

}  // namespace sc::mongo
