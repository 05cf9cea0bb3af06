// The reader and writer of the collection `job_executions` of the meta database.
//
// Stateless apart from its collection handle; safe for concurrent use. Every operation runs
// under its own 5-second deadline derived from the caller's context.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/store/model/job_execution.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::mongo {

class JobExecutionStore {
 public:
  explicit JobExecutionStore(const Database& meta) : coll_(meta.collection("job_executions")) {}

  // All executions, newest first.
  Result<std::vector<model::JobExecution>> List(const Context& ctx) const;
  Result<std::optional<model::JobExecution>> GetByID(const Context& ctx,
                                                     const model::ObjectID& id) const;
  // Inserts the record; fills in its id, and its creation time when that was not set.
  Error Create(const Context& ctx, model::JobExecution& exec) const;
  // Writes the outcome fields of the record with the record's id; a missing record is no error.
  Error UpdateResult(const Context& ctx, const model::JobExecution& exec) const;

 private:
  Collection coll_;
};

std::shared_ptr<JobExecutionStore> NewJobExecutionStore(const Database& meta);

Result<model::JobExecution> DecodeJobExecution(const bson_t& doc);
BsonPtr EncodeJobExecution(const model::JobExecution& exec);

}  // namespace sc::mongo
