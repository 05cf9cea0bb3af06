/*
 * Writes batches of field changes to business documents, storing the old values first when a
 * backup collection is given, and puts those values back on request. Going forward, WriteBatch has
 * InsertBackupBatch store one record per changed field, then hands the documents whose backup did
 * not fail to UpdateEach. Going back, RollbackBatch reads the records of one batch id, groups them
 * by collection, document and field, and uses the same UpdateEach. Both retry loops rely on
 * ordered writes, where the number written before an error gives the position of the item that
 * failed.
 */
#include "internal/urlrewrite/backup.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/urlrewrite/document.h"

namespace sc::urlrewrite {
namespace {

// The members of a backup record that the rollback reads.
struct RollbackDoc {
  std::string collection;
  std::string field;
  std::string old_value;
  BsonValue document_id;
};

// A string member that the record lacks stays empty, and a missing document_id stays BSON null.
// Keys not listed here, such as new_value, are skipped.
Error DecodeRollbackDoc(const bson_t& doc, RollbackDoc* out) {
  if (Error err = ValidateDocument(doc)) return err;
  bson_value_t null_value;
  null_value.value_type = BSON_TYPE_NULL;
  out->document_id = BsonValue(null_value);
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Error::New("invalid BSON document");
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    Error err;
    if (key == "collection") {
      err = DecodeString(key, it, &out->collection);
    } else if (key == "field") {
      err = DecodeString(key, it, &out->field);
    } else if (key == "old_value") {
      err = DecodeString(key, it, &out->old_value);
    } else if (key == "document_id") {
      out->document_id = BsonValue(*bson_iter_value(&it));
    }
    if (err) return err;
  }
  return Error();
}

// The old values of one document, each field once, the value read last winning.
struct DocumentRestore {
  BsonValue id;
  std::vector<std::pair<std::string, std::string>> fields;
  std::unordered_map<std::string, size_t> field_index;

  void Set(std::string field, std::string value) {
    // The map takes a copy of the name, so it is still whole for the move below. It stores
    // positions, not pointers, because the vector may move its elements as it grows. Setting a=1,
    // b=2, a=3 leaves the fields {a=3, b=2}.
    auto [pos, fresh] = field_index.try_emplace(field, fields.size());
    if (fresh) {
      fields.emplace_back(std::move(field), std::move(value));
    } else {
      fields[pos->second].second = std::move(value);
    }
  }
};

struct CollectionRestore {
  std::vector<DocumentRestore> documents;
  std::unordered_map<std::string, size_t> index;  // BsonValue::Key of the id

  // The reference points into the vector and may dangle once another id is added, so use it before
  // the next call, as the rollback does in a single expression.
  DocumentRestore& For(const BsonValue& id) {
    auto [pos, fresh] = index.try_emplace(id.Key(), documents.size());
    if (fresh) documents.push_back(DocumentRestore{id, {}, {}});
    return documents[pos->second];
  }
};

// {$set: {<path>: <new value>, ...}}
void AppendSetOf(bson_t* update, const std::vector<FieldUpdate>& changes) {
  // The child document is written into the buffer of `update`, so nothing else may be appended to
  // `update` until the end call closes it.
  bson_t set;
  bson_append_document_begin(update, "$set", 4, &set);
  for (const FieldUpdate& c : changes) {
    bson_append_utf8(&set, c.path.data(), static_cast<int>(c.path.size()), c.new_value.data(),
                     static_cast<int>(c.new_value.size()));
  }
  bson_append_document_end(update, &set);
}

}  // namespace

// DecodeRollbackDoc finds collection, document_id, field and old_value by these names, and the
// rollback filters on batch_id: a name changed here must change there too.
std::vector<mongo::BsonPtr> BuildBackupDocs(const std::string& batch_id,
                                            const std::string& collection,
                                            const bson_value_t& document_id,
                                            const std::vector<FieldUpdate>& changes,
                                            absl::Time now) {
  std::vector<mongo::BsonPtr> docs;
  docs.reserve(changes.size());
  for (const FieldUpdate& c : changes) {
    mongo::BsonPtr doc = mongo::NewDoc();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(doc.get(), "_id", &oid);
    mongo::AppendString(doc.get(), "batch_id", batch_id);
    mongo::AppendString(doc.get(), "collection", collection);
    bson_append_value(doc.get(), "document_id", -1, &document_id);
    mongo::AppendString(doc.get(), "field", c.path);
    mongo::AppendString(doc.get(), "old_value", c.old_value);
    mongo::AppendString(doc.get(), "new_value", c.new_value);
    mongo::AppendTime(doc.get(), "created_at", now);
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Returns one entry per document, empty unless its backup failed. A null `backups` leaves every
// entry empty, so WriteBatch then updates without records.
std::vector<Error> InsertBackupBatch(const Context& ctx, const BusinessCollection* backups,
                                     const std::string& batch_id, const std::string& collection,
                                     const std::vector<DocChanges>& docs) {
  std::vector<Error> failed(docs.size());
  if (backups == nullptr) return failed;
  const absl::Time now = absl::Now();  // one time for every record of the insert
  std::vector<mongo::BsonPtr> records;
  std::vector<size_t> owner;                   // per record: its document
  // For documents with 2, 3 and 1 changes, `owner` is {0, 0, 1, 1, 1, 2} and `first` is {0, 2, 5,
  // 6}. The extra last entry keeps first[doc + 1] valid for the last document.
  std::vector<size_t> first(docs.size() + 1);  // per document: its first record; then the end
  for (size_t d = 0; d < docs.size(); ++d) {
    first[d] = records.size();
    for (mongo::BsonPtr& r :
         BuildBackupDocs(batch_id, collection, docs[d].id.get(), docs[d].changes, now)) {
      records.push_back(std::move(r));
      owner.push_back(d);
    }
  }
  first[docs.size()] = records.size();
  std::vector<const bson_t*> list;
  list.reserve(records.size());
  for (const auto& r : records) list.push_back(r.get());

  size_t from = 0;
  while (from < list.size()) {
    const OrderedWrite w = backups->InsertOrdered(
        ctx,
        std::vector<const bson_t*>(list.begin() + static_cast<std::ptrdiff_t>(from), list.end()));
    if (!w.err) break;
    const size_t at = from + w.written;
    if (at >= list.size()) break;  // every record is stored after all
    const size_t doc = owner[at];
    // With those 2, 3 and 1 changes, a refusal of record 3 fails document 1 and resumes at record
    // 5, since a document that will not be updated needs no more records. Its record 2 stays
    // stored.
    if (w.refused_one) {
      failed[doc] = w.err;
      from = first[doc + 1];
      continue;
    }
    // Any other error is not tied to one record, so this document and all later ones count as not
    // backed up.
    for (size_t d = doc; d < docs.size(); ++d) failed[d] = w.err;
    break;
  }
  return failed;
}

// An outcome is done, has an error, or, for statements after a stop at an error, has neither.
std::vector<StatementOutcome> UpdateEach(const Context& ctx, const BusinessCollection& coll,
                                         size_t n,
                                         const std::function<void(size_t, bson_t*, bson_t*)>& build,
                                         bool stop_at_error) {
  std::vector<StatementOutcome> out(n);
  // The statements hold raw pointers to these documents, so both vectors get their full size up
  // front and must outlive the last write.
  std::vector<mongo::ScopedBson> filters(n), updates(n);
  std::vector<UpdateStatement> statements;
  statements.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    build(i, filters[i].get(), updates[i].get());
    statements.push_back({filters[i].get(), updates[i].get()});
  }
  size_t from = 0;
  while (from < n) {
    const OrderedWrite w = coll.UpdateOrdered(
        ctx, std::vector<UpdateStatement>(statements.begin() + static_cast<std::ptrdiff_t>(from),
                                          statements.end()));
    // With n = 5, two written and the third refused, 0 and 1 are done, 2 gets the error and the
    // next round starts at 3. If `at` reaches n, every statement was written and an error is
    // dropped.
    const size_t at = std::min(n, from + w.written);
    for (size_t i = from; i < at; ++i) out[i].done = true;
    if (!w.err || at == n) break;
    out[at].err = w.err;
    if (stop_at_error) break;
    if (w.refused_one) {
      from = at + 1;
      continue;
    }
    for (size_t i = at + 1; i < n; ++i) out[i].err = w.err;
    break;
  }
  return out;
}

std::vector<DocWrite> WriteBatch(const Context& ctx, const BusinessCollection& coll,
                                 const BusinessCollection* backups, const std::string& batch_id,
                                 const std::vector<DocChanges>& docs, bool stop_at_update_error) {
  std::vector<DocWrite> out(docs.size());
  // Backups come before updates: if the process ends in between, there are records of changes not
  // made, but no change without its record.
  const std::vector<Error> backup_errs =
      InsertBackupBatch(ctx, backups, batch_id, coll.name(), docs);
  // If document 1 of three has no backup, this is {0, 2}, and the outcome of statement 1 belongs
  // to document 2.
  std::vector<size_t> backed_up;  // the documents to update
  for (size_t d = 0; d < docs.size(); ++d) {
    if (backup_errs[d]) {
      out[d].backup_err = backup_errs[d];
    } else {
      backed_up.push_back(d);
    }
  }
  if (backed_up.empty()) return out;
  const std::vector<StatementOutcome> updates = UpdateEach(
      ctx, coll, backed_up.size(),
      [&](size_t i, bson_t* filter, bson_t* update) {
        const DocChanges& d = docs[backed_up[i]];
        bson_append_value(filter, "_id", 3, &d.id.get());
        AppendSetOf(update, d.changes);
      },
      stop_at_update_error);
  for (size_t i = 0; i < backed_up.size(); ++i) {
    out[backed_up[i]].update_err = updates[i].err;
    out[backed_up[i]].updated = updates[i].done;
  }
  return out;
}

// Writes nothing until the whole batch is read and decoded. A write error ends the rollback with
// earlier restores left in place. The records are not deleted here, and setting the same old
// values again gives the same result.
Error RollbackBatch(const Context& ctx, const BusinessCollection& backups,
                    const BusinessDatabase& db, const Params& p, const LogFunc& log,
                    const std::function<void(size_t)>& pace) {
  mongo::ScopedBson filter, sort;
  mongo::AppendString(filter.get(), "batch_id", p.batch_id);
  BSON_APPEND_INT32(sort.get(), "collection", 1);
  BSON_APPEND_INT32(sort.get(), "document_id", 1);
  BSON_APPEND_INT32(sort.get(), "field", 1);
  mongo::FindOptions options;
  options.sort = sort.get();

  // Collections in byte order, so that a failed rollback is easy to reason about.
  std::map<std::string, CollectionRestore> restores;
  // Kept outside the callback and checked before `err`, so that a bad record is reported as a
  // decoding failure and not as a failed read.
  Error decode_failed;
  Error err = backups.Find(ctx, *filter.get(), options, [&](const bson_t& doc) -> Error {
    RollbackDoc record;
    if (Error bad = DecodeRollbackDoc(doc, &record)) {
      decode_failed = bad.Wrap("decode backup doc");
      return decode_failed;
    }
    restores[record.collection]
        .For(record.document_id)
        .Set(std::move(record.field), std::move(record.old_value));
    return Error();
  });
  if (decode_failed) return decode_failed;
  // A cursor that broke left records unread: go no further on part of the batch.
  if (err) return err.Wrap("find backup docs");
  if (restores.empty()) return Error::Format("no backup records found for batch_id %s", p.batch_id);

  for (const auto& [name, restore] : restores) {
    const std::shared_ptr<const BusinessCollection> coll = db.collection(name);
    const std::vector<DocumentRestore>& docs = restore.documents;
    // Twice the maximum plus one documents make three rounds, the last with n = 1. `pace` is told
    // the size of each round before it is written.
    for (size_t from = 0; from < docs.size(); from += kMaxUpdateStatements) {
      const size_t n = std::min(kMaxUpdateStatements, docs.size() - from);
      if (pace) pace(n);
      const std::vector<StatementOutcome> outcomes = UpdateEach(
          ctx, *coll, n,
          [&](size_t i, bson_t* filter, bson_t* update) {
            // `i` restarts at 0 in each round, hence the offset. The filter is the _id alone, so
            // the old value is written whatever the field holds now.
            const DocumentRestore& d = docs[from + i];
            bson_append_value(filter, "_id", 3, &d.id.get());
            bson_t set;
            bson_append_document_begin(update, "$set", 4, &set);
            for (const auto& [field, value] : d.fields) {
              bson_append_utf8(&set, field.data(), static_cast<int>(field.size()), value.data(),
                               static_cast<int>(value.size()));
            }
            bson_append_document_end(update, &set);
          },
          /*stop_at_error=*/true);
      for (const StatementOutcome& o : outcomes) {
        if (o.err) return o.err.Wrapf("rollback %s", name);
      }
    }
  }
  Logf(log, "rollback complete, batch_id=%s", p.batch_id);
  return Error();
}

}  // namespace sc::urlrewrite
