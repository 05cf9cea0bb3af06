// Backup records of the URL rewrite job (one per changed value, under the batch identifier) and
// the rollback of a batch from them.
//
// Stateless functions; each runs on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "internal/store/mongo/wrappers.h"
#include "internal/urlrewrite/business_db.h"
#include "internal/urlrewrite/types.h"
#include "pkg/context/context.h"

namespace sc::urlrewrite {

// One backup document per change, in order, all stamped with one creation time.
std::vector<mongo::BsonPtr> BuildBackupDocs(const std::string& batch_id,
                                            const std::string& collection,
                                            const bson_value_t& document_id,
                                            const std::vector<FieldUpdate>& changes);

// Inserts the backups of one document's changes with one ordered insert; records inserted before
// a failure stay. Nothing to do for no collection or no changes.
[[nodiscard]] Error InsertBackupDocs(const Context& ctx, const BusinessCollection* backups,
                                     const std::string& batch_id, const std::string& collection,
                                     const bson_value_t& document_id,
                                     const std::vector<FieldUpdate>& changes);

// Writes the old values of every record of `p.BatchID` back, one update per document, the
// collections in byte order; the record read last wins for a repeated field.
[[nodiscard]] Error RollbackBatch(const Context& ctx, const BusinessCollection& backups,
                                  const BusinessDatabase& db, const Params& p, const LogFunc& log);

}  // namespace sc::urlrewrite
