/*
 * Turns a document's field changes into backup records and, from those records, puts the old
 * values back. InsertBackupDocs stores what BuildBackupDocs makes; RollbackBatch reads the records
 * by batch identifier and groups them by collection, document and field. Writing starts after the
 * whole batch has been read and decoded, so a read or decode failure changes no business data. A
 * failed update ends the rollback with the earlier ones kept; the records stay, so the same batch
 * can be rolled back again.
 */
#include "internal/urlrewrite/backup.h"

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
  std::string Collection;
  std::string Field;
  std::string OldValue;
  BsonValue DocumentID;
};

// Fills `out` in one pass over the members, in whatever order they come, skipping unknown keys. A
// missing string member is no error and leaves that field as the caller passed it.
Error DecodeRollbackDoc(const bson_t& doc, RollbackDoc* out) {
  if (Error err = ValidateDocument(doc)) return err;
  // BSON null stands in until document_id is met, so a record without that member still has a
  // defined id to group and filter by.
  bson_value_t null_value;
  null_value.value_type = BSON_TYPE_NULL;
  out->DocumentID = BsonValue(null_value);
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Error::New("invalid BSON document");
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    Error err;
    if (key == "collection") {
      err = DecodeString(key, it, &out->Collection);
    } else if (key == "field") {
      err = DecodeString(key, it, &out->Field);
    } else if (key == "old_value") {
      err = DecodeString(key, it, &out->OldValue);
    } else if (key == "document_id") {
      out->DocumentID = BsonValue(*bson_iter_value(&it));
    }
    if (err) return err;
  }
  return Error();
}

// The old values of one document, each field once, the value read last winning.
struct DocumentRestore {
  BsonValue id;
  std::vector<std::pair<std::string, std::string>> fields;
  // Position in `fields` by field name; entries are appended or overwritten but not removed, so a
  // stored position stays right.
  std::unordered_map<std::string, size_t> field_index;

  void Set(std::string field, std::string value) {
    // `field` is copied into the index here, which leaves it free to be moved below. Setting a=1,
    // b=2, a=3 offers positions 0, 1, 2; the third call finds a at 0, so `fields` ends as a=3,
    // b=2.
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

  // Finds or creates the entry for `id`. The reference lasts until the next new id, since
  // push_back may move the elements, so use it at once as RollbackBatch does.
  DocumentRestore& For(const BsonValue& id) {
    auto [pos, fresh] = index.try_emplace(id.Key(), documents.size());
    if (fresh) documents.push_back(DocumentRestore{id, {}, {}});
    return documents[pos->second];
  }
};

}  // namespace

std::vector<mongo::BsonPtr> BuildBackupDocs(const std::string& batch_id,
                                            const std::string& collection,
                                            const bson_value_t& document_id,
                                            const std::vector<FieldUpdate>& changes) {
  const absl::Time now = absl::Now();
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
    mongo::AppendString(doc.get(), "field", c.Path);
    mongo::AppendString(doc.get(), "old_value", c.OldValue);
    mongo::AppendString(doc.get(), "new_value", c.NewValue);
    mongo::AppendTime(doc.get(), "created_at", now);
    docs.push_back(std::move(doc));
  }
  return docs;
}

Error InsertBackupDocs(const Context& ctx, const BusinessCollection* backups,
                       const std::string& batch_id, const std::string& collection,
                       const bson_value_t& document_id, const std::vector<FieldUpdate>& changes) {
  if (backups == nullptr || changes.empty()) return Error();
  std::vector<mongo::BsonPtr> docs = BuildBackupDocs(batch_id, collection, document_id, changes);
  // `list` only borrows the documents: `docs` owns them and has to live until InsertMany returns.
  std::vector<const bson_t*> list;
  list.reserve(docs.size());
  for (const auto& d : docs) list.push_back(d.get());
  return backups->InsertMany(ctx, list);
}

Error RollbackBatch(const Context& ctx, const BusinessCollection& backups,
                    const BusinessDatabase& db, const Params& p, const LogFunc& log) {
  mongo::ScopedBson filter, sort;
  mongo::AppendString(filter.get(), "batch_id", p.BatchID);
  // Sorting by document_id within a collection also settles the order in which its documents are
  // updated below.
  BSON_APPEND_INT32(sort.get(), "collection", 1);
  BSON_APPEND_INT32(sort.get(), "document_id", 1);
  BSON_APPEND_INT32(sort.get(), "field", 1);
  mongo::FindOptions options;
  options.sort = sort.get();

  // Collections in byte order, so that a failed rollback is easy to reason about.
  std::map<std::string, CollectionRestore> restores;
  // Kept apart from the error of Find, so that the caller gets a decode failure without the "find
  // backup docs" wrapping.
  Error decode_failed;
  Error err = backups.Find(ctx, *filter.get(), options, [&](const bson_t& doc) -> Error {
    RollbackDoc record;
    if (Error bad = DecodeRollbackDoc(doc, &record)) {
      decode_failed = bad.Wrap("decode backup doc");
      return decode_failed;
    }
    restores[record.Collection]
        .For(record.DocumentID)
        .Set(std::move(record.Field), std::move(record.OldValue));
    return Error();
  });
  if (decode_failed) return decode_failed;
  // A cursor that broke left records unread: go no further on part of the batch.
  if (err) return err.Wrap("find backup docs");
  if (restores.empty()) return Error::Format("no backup records found for batch_id %s", p.BatchID);

  for (const auto& [name, restore] : restores) {
    const std::shared_ptr<const BusinessCollection> coll = db.collection(name);
    for (const DocumentRestore& d : restore.documents) {
      mongo::ScopedBson by_id, update;
      bson_append_value(by_id.get(), "_id", 3, &d.id.get());
      // `set` writes into `update`, which must not be used until bson_append_document_end closes
      // it. `fields` has at least one entry, because Set follows each call of For, so $set is
      // never empty.
      bson_t set;
      bson_append_document_begin(update.get(), "$set", 4, &set);
      for (const auto& [field, value] : d.fields) {
        bson_append_utf8(&set, field.data(), static_cast<int>(field.size()), value.data(),
                         static_cast<int>(value.size()));
      }
      bson_append_document_end(update.get(), &set);
      if (Error err = coll->UpdateOne(ctx, *by_id.get(), *update.get())) {
        return err.Wrapf("rollback %s", name);
      }
    }
  }
  Logf(log, "rollback complete, batch_id=%s", p.BatchID);
  return Error();
}

}  // namespace sc::urlrewrite
