/*
 * Stores alert channels in MongoDB, with one field table serving reads, inserts and updates.
 * Create and Update both work on a copy of the caller's record, but only Create copies the result
 * back. Update and Delete report a missing channel as false rather than as an error.
 */
#include "internal/store/mongo/alert_channel_store.h"

#include <utility>

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::mongo {

using model::AlertChannel;
namespace {

// An update writes every member but the id and the creation time.
constexpr unsigned kMember = kFirstWriteFlag;

// createdAt has no mark, so Update never changes it, whatever the given record holds. List sorts
// by it, and an edited channel therefore keeps its place.
const RecordCodec<AlertChannel>& Codec() {
  static const RecordCodec<AlertChannel> kCodec{
      {"_id", &AlertChannel::id, kOmitEmpty},
      {"name", &AlertChannel::name, kMember},
      {"kind", &AlertChannel::kind, kMember},
      {"url", &AlertChannel::url, kMember},
      {"secret", &AlertChannel::secret, kMember},
      {"username", &AlertChannel::username, kMember},
      {"mailFrom", &AlertChannel::mail_from, kMember},
      {"mailTo", &AlertChannel::mail_to, kMember},
      {"requireTls", &AlertChannel::require_tls, kMember},
      {"enabled", &AlertChannel::enabled, kMember},
      {"createdAt", &AlertChannel::created_at},
      {"updatedAt", &AlertChannel::updated_at, kMember},
  };
  return kCodec;
}

Result<AlertChannel> DecodeChannel(const bson_t& doc) { return Codec().Decode(doc); }

}  // namespace

std::shared_ptr<AlertChannelStore> NewAlertChannelStore(const Database& meta) {
  return std::make_shared<AlertChannelStore>(meta);
}

Result<std::vector<AlertChannel>> AlertChannelStore::List(const Context& ctx) const {
  ScopedBson filter;
  // The 1 sorts ascending, so the oldest channel comes first.
  return internal::FindSorted<AlertChannel>(coll_, ctx, *filter.get(),
                                            internal::SortBy{"createdAt", 1}, DecodeChannel);
}

Result<std::optional<AlertChannel>> AlertChannelStore::GetByID(const Context& ctx,
                                                               const model::ObjectID& id) const {
  return internal::FindByID<AlertChannel>(coll_, ctx, id, DecodeChannel);
}

Error AlertChannelStore::Create(const Context& ctx, AlertChannel& channel) const {
  AlertChannel doc = channel;
  // Replaces any id the caller has set, so a record copied from an existing channel is inserted as
  // a new one.
  doc.id = model::ObjectID::New();
  doc.created_at = doc.updated_at = internal::StoreNow();
  auto inserted = coll_.InsertOne(ctx, *Codec().Encode(doc));
  if (!inserted.ok()) return inserted.error();
  // Assigned after the insert has succeeded; on failure the caller's record is unchanged.
  channel = std::move(doc);
  return Error();
}

Result<bool> AlertChannelStore::Update(const Context& ctx, const AlertChannel& channel) const {
  AlertChannel edited = channel;
  // The new time goes into the copy and the database; the caller's const record keeps its old one.
  edited.updated_at = internal::StoreNow();
  ScopedBson filter, set, update;
  AppendIDFilter(filter.get(), channel.id);
  Codec().Append(set.get(), edited, kMember);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  // No upsert is requested here, so an id that matches nothing creates no channel.
  auto updated = coll_.UpdateOne(ctx, *filter.get(), *update.get());
  if (!updated.ok()) return updated.error();
  // Counts matched rather than modified documents, so an update that changes no value still
  // returns true.
  return updated->matched > 0;
}

Result<bool> AlertChannelStore::Delete(const Context& ctx, const model::ObjectID& id) const {
  return internal::DeleteByID(coll_, ctx, id);
}

}  // namespace sc::mongo
