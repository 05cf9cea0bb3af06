// Backup records of the URL rewrite job (one per changed value, under the batch identifier) and
// the rollback of a batch from them.
//
// Stateless functions; each runs on the caller's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/store/mongo/wrappers.h"
#include "internal/urlrewrite/business_db.h"
#include "internal/urlrewrite/document.h"
#include "internal/urlrewrite/types.h"
#include "pkg/context/context.h"

namespace sc::urlrewrite {

// One backup document per change, in order, all stamped with the creation time `now`.
std::vector<mongo::BsonPtr> BuildBackupDocs(const std::string& batch_id,
                                            const std::string& collection,
                                            const bson_value_t& document_id,
                                            const std::vector<FieldUpdate>& changes,
                                            absl::Time now = absl::Now());

// The changes of one document of a write batch.
struct DocChanges {
  BsonValue id;
  std::vector<FieldUpdate> changes;
};

// Inserts the backups of a batch's documents, all records in one ordered insert, and returns per
// document (in order) why its backups are not all stored, or no error. A record the server
// refuses fails its document only: the records of the documents after it are sent again. Any other
// failure fails every document whose records were not all stored. Records inserted before a
// failure stay. Nothing to do without a collection.
std::vector<Error> InsertBackupBatch(const Context& ctx, const BusinessCollection* backups,
                                     const std::string& batch_id, const std::string& collection,
                                     const std::vector<DocChanges>& docs);

// What the write of a batch did with one of its documents.
struct DocWrite {
  Error backup_err;  // its backups are not all stored, so it was not updated
  Error update_err;  // backed up, but its update failed
  bool updated = false;
};

// Writes a batch of changed documents of `coll`: first the backups of all of them
// (`InsertBackupBatch`), then, as one ordered bulk update, the `$set` of every document whose
// backups are all stored, so that no value is written without its backup. An update the server
// refuses fails its document only and the updates after it are sent again, unless
// `stop_at_update_error`: then the documents after it are left as they are (neither updated nor
// failed). An update that fails otherwise fails every document not yet known to be updated.
std::vector<DocWrite> WriteBatch(const Context& ctx, const BusinessCollection& coll,
                                 const BusinessCollection* backups, const std::string& batch_id,
                                 const std::vector<DocChanges>& docs, bool stop_at_update_error);

// The outcome of one statement of `UpdateEach`: neither an error nor done means not sent.
struct StatementOutcome {
  Error err;
  bool done = false;
};

// Sends `n` ordered updates of `coll` in bulk writes; `build(i, filter, update)` fills statement
// i. A statement the server refuses fails alone and the statements after it are sent again,
// unless `stop_at_error`: then nothing after the first failure is sent. A write that fails
// otherwise fails every statement not known to be written.
std::vector<StatementOutcome> UpdateEach(const Context& ctx, const BusinessCollection& coll,
                                         size_t n,
                                         const std::function<void(size_t, bson_t*, bson_t*)>& build,
                                         bool stop_at_error);

// Writes the old values of every record of `p.BatchID` back, one `$set` per document sent in
// ordered bulk updates, the collections in byte order; the record read last wins for a repeated
// field. `pace` (if any) is called with the number of documents before each bulk update.
[[nodiscard]] Error RollbackBatch(const Context& ctx, const BusinessCollection& backups,
                                  const BusinessDatabase& db, const Params& p, const LogFunc& log,
                                  const std::function<void(size_t)>& pace = nullptr);

}  // namespace sc::urlrewrite
