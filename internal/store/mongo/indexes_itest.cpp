/*
 * Runs EnsureIndexes and DropIndexes against a MongoDB server and reads the outcome back with
 * listIndexes. Each test connects under a config name of its own and passes a logger that collects
 * its lines in a vector, so that both the returned counts and the warnings can be checked.
 * ListIndexes turns the server's reply into a map that the tests compare with the keys they
 * expect.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/store/mongo/indexes.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::mongo {
namespace {

// name -> keys ("a:1,b:-1") of the indexes of `coll`.
std::map<std::string, std::string> ListIndexes(const Database& db, const std::string& coll) {
  // A failed command or an unexpected reply marks the test as failed and gives an empty map, so
  // callers need no check of their own.
  std::map<std::string, std::string> out;
  ScopedBson cmd;
  BSON_APPEND_UTF8(cmd.get(), "listIndexes", coll.c_str());
  auto reply = db.RunCommand(Context(), *cmd.get());
  EXPECT_OK(reply) << reply.error().message();
  if (!reply.ok()) return out;
  bson_iter_t it, batch, index;
  if (!bson_iter_init(&it, reply->get()) ||
      !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) ||
      !bson_iter_recurse(&batch, &index)) {
    ADD_FAILURE() << "no cursor in the reply";
    return out;
  }
  // Each element is the document of one index. Its name and key may come in either order, so both
  // are gathered before the entry is stored.
  while (bson_iter_next(&index)) {
    bson_iter_t fields, key;
    std::string name, keys;
    bson_iter_recurse(&index, &fields);
    while (bson_iter_next(&fields)) {
      const std::string field = bson_iter_key(&fields);
      if (field == "name") name = bson_iter_utf8(&fields, nullptr);
      if (field == "key" && bson_iter_recurse(&fields, &key)) {
        // The order of the keys is part of an index, so they are joined as they come: createdAt -1
        // then _id -1 gives "createdAt:-1,_id:-1".
        while (bson_iter_next(&key)) {
          if (!keys.empty()) keys += ",";
          keys += std::string(bson_iter_key(&key)) + ":" + std::to_string(bson_iter_as_int64(&key));
        }
      }
    }
    out[name] = keys;
  }
  return out;
}

TEST(IndexesTest, CreatedOnceAndAgainWithoutChange) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("indexes"));
  std::vector<std::string> lines;
  log::Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  const std::vector<IndexSpec>& specs = MetaIndexes();
  EXPECT_EQ(EnsureIndexes(Context(), dbs.meta_db, specs, logger), static_cast<int>(specs.size()));
  // A second start finds them in place: nothing fails, nothing is warned about.
  EXPECT_EQ(EnsureIndexes(Context(), dbs.meta_db, specs, logger), static_cast<int>(specs.size()));
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(lines.empty()) << lines.front();

  std::map<std::string, std::string> executions = ListIndexes(dbs.meta_db, "job_executions");
  EXPECT_EQ(executions["createdAt_-1__id_-1"], "createdAt:-1,_id:-1");
  EXPECT_EQ(executions["jobConfigId_1_createdAt_-1__id_-1"], "jobConfigId:1,createdAt:-1,_id:-1");
  EXPECT_EQ(executions["status_1_createdAt_-1__id_-1"], "status:1,createdAt:-1,_id:-1");
  EXPECT_EQ(executions["jobConfigId_1_status_1_createdAt_-1__id_-1"],
            "jobConfigId:1,status:1,createdAt:-1,_id:-1");
  EXPECT_EQ(ListIndexes(dbs.meta_db, "job_configs")["updatedAt_-1"], "updatedAt:-1");
}

// An index of an earlier version is dropped at a start, and a start that finds it gone (or its
// collection missing) says nothing; the claims' unique index then takes one claim per attempt.
TEST(IndexesTest, RetiredIndexesAreDropped) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("indexretired"));
  std::vector<std::string> lines;
  log::Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  const std::vector<IndexSpec>& retired = RetiredMetaIndexes();
  EXPECT_EQ(DropIndexes(Context(), dbs.meta_db, retired, logger), 0) << "no collection yet";
  // Puts the retired indexes in place, so that the next drop has something to remove.
  ASSERT_EQ(EnsureIndexes(Context(), dbs.meta_db, retired, logger),
            static_cast<int>(retired.size()));
  ASSERT_EQ(ListIndexes(dbs.meta_db, "run_claims").count("jobConfigId_1_dueAt_1"), 1u);
  EXPECT_EQ(DropIndexes(Context(), dbs.meta_db, retired, logger), static_cast<int>(retired.size()));
  EXPECT_EQ(DropIndexes(Context(), dbs.meta_db, retired, logger), 0) << "gone already";
  EXPECT_TRUE(lines.empty()) << lines.front();
  const std::vector<IndexSpec>& specs = MetaIndexes();
  EXPECT_EQ(EnsureIndexes(Context(), dbs.meta_db, specs, logger), static_cast<int>(specs.size()));
  // The claims' current index begins with the same two keys but has a longer name, so the old name
  // must be absent while the new one is there.
  std::map<std::string, std::string> claims = ListIndexes(dbs.meta_db, "run_claims");
  EXPECT_EQ(claims.count("jobConfigId_1_dueAt_1"), 0u);
  EXPECT_EQ(claims["jobConfigId_1_dueAt_1_attempt_1"], "jobConfigId:1,dueAt:1,attempt:1");
}

TEST(IndexesTest, ARefusedIndexIsOneWarningAndTheRestGoOn) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("indexrefused"));
  std::vector<std::string> lines;
  log::Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  // A key order of 0 is refused by every server.
  const std::vector<IndexSpec> specs = {{"things", {{"n", 0}}}, {"things", {{"m", -1}}}};
  // The first spec is refused and the second is valid, so a count of 1 shows that the loop went on
  // after the failure.
  EXPECT_EQ(EnsureIndexes(Context(), dbs.meta_db, specs, logger), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"create index failed\""), std::string::npos) << lines[0];
  // The warning joins collection and index name with a dot: field n with order 0 gives things.n_0.
  EXPECT_NE(lines[0].find("name=things.n_0"), std::string::npos) << lines[0];
  EXPECT_EQ(ListIndexes(dbs.meta_db, "things")["m_-1"], "m:-1");
}

}  // namespace
}  // namespace sc::mongo
