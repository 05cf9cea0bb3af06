// The URL rewrite job over the business database: four modes (dry run, apply with backups,
// rollback of a batch, message-cache invalidation of a batch) and the two rewrite passes.
//
// Everything here runs on the caller's thread and keeps no state between calls; distinct runs may
// proceed concurrently. An apply reads each target's documents in batches of the cursor and
// writes each batch with one ordered insert of its backups followed by one bulk update of the
// documents whose backups are stored. Database work has no deadline of its own
// but always stops when the caller's context is done.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "internal/store/mongo/client.h"
#include "internal/urlrewrite/business_db.h"
#include "internal/urlrewrite/document.h"
#include "internal/urlrewrite/types.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::urlrewrite {

// A plain text field of a business collection that the job rewrites.
struct PlainTarget {
  const char* collection;
  const char* field;  // dotted path
};

// The plain-field targets in the order they are processed; the message documents of `msg` follow.
inline constexpr std::array<PlainTarget, 10> kPlainTargets = {{
    {"wallets", "real_name_auth.id_card_photo_front"},
    {"wallets", "real_name_auth.id_card_photo_back"},
    {"favorites", "content"},
    {"favorites", "thumbnail"},
    {"favorites", "link_url"},
    {"attributes", "face_url"},
    {"attribute", "face_url"},
    {"user", "face_url"},
    {"group", "face_url"},
    {"group_member", "face_url"},
}};
inline constexpr const char* kMsgCollection = "msg";

struct [[nodiscard]] RunResult {
  // The batch the run worked on: as passed, generated for an apply run without one, and also
  // reported when an apply run fails after it may have written backups under it.
  std::string batch_id;
  Error err;
};

// Told, in a dry run or an apply, the summaries of the targets so far (the plain-field targets
// in order, then the messages), of which the first `done` are done: after each batch of documents
// of the target under way, and after each target, a target that failed included, so that the
// last call has the final counts. Called from the run's own thread.
using TargetsFunc = std::function<void(const std::vector<Summary>& targets, size_t done)>;
// The targets of a dry run or an apply: kPlainTargets and the messages.
inline constexpr int64_t kTargetCount = static_cast<int64_t>(kPlainTargets.size()) + 1;

// Validates `p`, applies the defaults and runs the mode, writing progress lines through `log`. A
// dry run or an apply in which any document could not be read, backed up or updated fails once
// every target is done ("3 documents failed"), with the batch.
RunResult Run(const Context& ctx, const BusinessDatabase& db, Params p, const RedisConfig& redis,
              const LogFunc& log, const TargetsFunc& targets = nullptr);
// The same over the MongoDB layer's business database.
RunResult Run(const Context& ctx, const mongo::Database& db, Params p, const RedisConfig& redis,
              const LogFunc& log, const TargetsFunc& targets = nullptr);

// The mode must be known; rollback and invalidate-cache need a batch; the other modes need both
// prefixes; a rate limit must not be negative.
[[nodiscard]] Error ValidateParams(const Params& p);

// One plain-field target: selects the documents whose field begins with the old prefix, counts
// and samples the changes and, in apply mode, writes each change's backup and then the new value.
// Errors of single documents become sample lines; a query or cursor that fails also adds the
// sample "find error: %v" and sets the summary's `Err`. `p` has its defaults applied; `pace` (if
// any) is called before each write batch.
Summary RewriteSimpleFieldCollection(const Context& ctx, const BusinessCollection& coll,
                                     const BusinessCollection* backups,
                                     const std::string& field_path, const Params& p,
                                     const PaceFunc& pace = nullptr,
                                     const SeenFunc& seen = nullptr);

// The message documents: contents (JSON rewritten inside) and sender avatars of every entry.
// Fills `*summary` (with the counts so far on failure) and fails when the query, its cursor or an
// update fails.
// A failed update ends the pass with the counts up to the failed document; the documents after it
// in its batch are backed up but not updated.
[[nodiscard]] Error RewriteMsgCollection(const Context& ctx, const BusinessCollection& msgs,
                                         const BusinessCollection* backups, const Params& p,
                                         Summary* summary, const PaceFunc& pace = nullptr,
                                         const SeenFunc& seen = nullptr);

// Documents per write batch, which is also the cursor's batch size: kMaxUpdateStatements, or
// under a rate limit of fewer documents a second, that many (at least one), so that a batch is
// never more than a second's worth.
size_t WriteBatchSize(const Params& p);

struct MsgFieldUpdates {
  std::vector<FieldUpdate> changes;  // per entry in order: content before sender_face_url
  std::vector<std::string> samples;  // at most the budget
};

// The changes of one message document, with at most `budget` sample lines.
MsgFieldUpdates CollectMsgFieldUpdates(const MsgDoc& doc, std::string_view old_prefix,
                                       std::string_view new_prefix, int64_t budget);

}  // namespace sc::urlrewrite
