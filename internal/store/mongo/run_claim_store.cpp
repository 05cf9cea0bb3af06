#include "internal/store/mongo/run_claim_store.h"

#include "absl/strings/str_cat.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/errors.h"
#include "internal/store/mongo/store_internal.h"

namespace sc::mongo {
namespace {

Result<RunClaim> DecodeRunClaim(const bson_t& doc) {
  RunClaim c;
  Error err = DocDecoder()
                  .OID("jobConfigId", &c.JobConfigID)
                  .Time("dueAt", &c.DueAt)
                  .String("runnerId", &c.RunnerID)
                  .OID("executionId", &c.ExecutionID)
                  .Time("claimedAt", &c.ClaimedAt)
                  .Decode(doc);
  if (err) return err;
  return c;
}

}  // namespace

std::string RunClaimKey(const model::ObjectID& job, absl::Time due) {
  return absl::StrCat(job.Hex(), "@", absl::ToUnixMillis(due));
}

std::shared_ptr<RunClaimStore> NewRunClaimStore(const Database& meta) {
  return std::make_shared<RunClaimStore>(meta);
}

Result<bool> RunClaimStore::Claim(const Context& ctx, const RunClaim& c) const {
  ScopedBson doc;
  AppendString(doc.get(), "_id", RunClaimKey(c.JobConfigID, c.DueAt));
  AppendOID(doc.get(), "jobConfigId", c.JobConfigID);
  AppendTime(doc.get(), "dueAt", c.DueAt);
  AppendString(doc.get(), "runnerId", c.RunnerID);
  AppendOID(doc.get(), "executionId", c.ExecutionID);
  AppendTime(doc.get(), "claimedAt", c.ClaimedAt);
  auto inserted = coll_.InsertOne(ctx, *doc.get());
  if (inserted.ok()) return true;
  if (inserted.error().Is(kErrDuplicateKey)) return false;
  return inserted.error();
}

Result<int64_t> RunClaimStore::DeleteDueBefore(const Context& ctx, absl::Time cutoff,
                                               int64_t limit) const {
  ScopedBson filter;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "dueAt", &range);
  AppendTime(&range, "$lt", cutoff);
  bson_append_document_end(filter.get(), &range);
  return internal::DeleteFirst(coll_, ctx, *filter.get(), limit);
}

Result<std::vector<RunClaim>> RunClaimStore::ListForJob(const Context& ctx,
                                                        const model::ObjectID& job) const {
  ScopedBson filter, sort;
  AppendOID(filter.get(), "jobConfigId", job);
  BSON_APPEND_INT32(sort.get(), "dueAt", 1);
  FindOptions opts;
  opts.sort = sort.get();
  std::vector<RunClaim> out;
  Error err = coll_.Find(ctx, *filter.get(), opts, [&](const bson_t& doc) -> Error {
    auto c = DecodeRunClaim(doc);
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace sc::mongo
