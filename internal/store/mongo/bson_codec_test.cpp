/*
 * Checks RecordCodec against one sample record whose table has a member of every stored kind. The
 * first test compares whole documents, partial writes and projections as canonical extended JSON
 * text, so key order and BSON types count as much as values. The second sends a full record
 * through Encode and Decode, then gives the decoder nulls, an unknown key and values of a wrong
 * type. The last covers the sub-document made from a JSON text.
 */
#include "internal/store/mongo/bson_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/errors/testing.h"

namespace sc::mongo {
namespace {

// The scalar members have initialisers because Decode starts from a default record and leaves the
// member of a missing key as it was.
struct Sample {
  model::ObjectID id;
  std::string name;
  bool on = false;
  int64_t count = 0;
  absl::Time at = absl::UnixEpoch();
  std::optional<absl::Time> maybe;
  absl::Duration wait = absl::ZeroDuration();
  model::JsonObject extra;
};

// kFirstWriteFlag is 2 and the next bit is 4, so neither overlaps kOmitEmpty (1) and name can
// carry all three (1 | 2 | 4 = 7).
constexpr unsigned kEdit = kFirstWriteFlag;
constexpr unsigned kShort = kFirstWriteFlag << 1;

// Built on the first call and shared by the tests. The row order is the key order expected in the
// texts below, so moving a row changes them.
const RecordCodec<Sample>& Codec() {
  static const RecordCodec<Sample> kCodec{
      {"_id", &Sample::id, kOmitEmpty | kShort},
      {"name", &Sample::name, kOmitEmpty | kEdit | kShort},
      {"on", &Sample::on, kEdit},
      {"count", &Sample::count},
      {"at", &Sample::at, kShort},
      {"maybe", &Sample::maybe, kOmitEmpty | kEdit},
      {"waitMs", &Sample::wait},
      {"extra", &Sample::extra, kOmitEmpty},
  };
  return kCodec;
}

// Canonical form spells out number types ($numberInt against $numberLong), so a change of stored
// width shows up as a difference. The library allocates the text, hence the copy and bson_free.
std::string JSON(const bson_t* doc) {
  char* s = bson_as_canonical_extended_json(doc, nullptr);
  std::string out(s);
  bson_free(s);
  return out;
}

const char kID[] = "65a1b2c3d4e5f60718293a4b";

// Leaves extra empty, so the whole document omits it. The times are whole milliseconds, since a
// BSON date keeps nothing finer and the round trip would not compare equal.
Sample Full() {
  Sample s;
  s.id = *model::ObjectID::FromHex(kID);
  s.name = "n";
  s.on = true;
  s.count = 7;
  s.at = absl::FromUnixMillis(1500);
  s.maybe = absl::FromUnixMillis(2500);
  s.wait = absl::Seconds(3);
  return s;
}

TEST(RecordCodecTest, WritesInTableOrderOrInTheOrderNamed) {
  const std::string date15 = R"({ "$date" : { "$numberLong" : "1500" } })";
  const std::string date25 = R"({ "$date" : { "$numberLong" : "2500" } })";
  const std::string date0 = R"({ "$date" : { "$numberLong" : "0" } })";
  const std::string oid = std::string(R"({ "$oid" : ")") + kID + R"(" })";
  Sample empty;
  struct Case {
    const char* name;
    BsonPtr doc;
    std::string want;
  } cases[] = {
      {"whole", Codec().Encode(Full()),
       R"({ "_id" : )" + oid +
           R"(, "name" : "n", "on" : true, "count" : { "$numberLong" : "7" }, )"
           R"("at" : )" +
           date15 + R"(, "maybe" : )" + date25 + R"(, "waitMs" : { "$numberLong" : "3000" } })"},
      {"whole, empty members left out", Codec().Encode(empty),
       R"({ "on" : false, "count" : { "$numberLong" : "0" }, "at" : )" + date0 +
           R"(, "waitMs" : { "$numberLong" : "0" } })"},
      {"flags, absent time as null",
       [&] {
         // kEdit selects name, on and maybe. This path does not look at kOmitEmpty, so the empty
         // name and the absent time are written and a partial write can clear a stored value.
         BsonPtr d = NewDoc();
         Codec().Append(d.get(), empty, kEdit);
         return d;
       }(),
       R"({ "name" : "", "on" : false, "maybe" : null })"},
      {"keys in the order named",
       [&] {
         // Named against the table order, so a writer that walked the table instead of the list
         // would fail here.
         BsonPtr d = NewDoc();
         Codec().Append(d.get(), Full(), {"maybe", "_id"});
         return d;
       }(),
       R"({ "maybe" : )" + date25 + R"(, "_id" : )" + oid + " }"},
      {"projection by flag",
       [&] {
         BsonPtr d = NewDoc();
         Codec().AppendProjection(d.get(), kShort);
         return d;
       }(),
       R"({ "_id" : { "$numberInt" : "1" }, "name" : { "$numberInt" : "1" }, )"
       R"("at" : { "$numberInt" : "1" } })"},
      {"projection by key",
       [&] {
         BsonPtr d = NewDoc();
         Codec().AppendProjection(d.get(), {"count"});
         return d;
       }(),
       R"({ "count" : { "$numberInt" : "1" } })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSON(c.doc.get()), c.want);
  }
}

TEST(RecordCodecTest, DecodesWhatItWritesAndRefusesOtherTypes) {
  Sample full = Full();
  full.extra.text = R"({"done":2,"unit":"objects","parts":[{"name":"a","n":1}]})";
  // The encoded document is a temporary that lives until the end of this statement, so Decode can
  // read it.
  auto back = Codec().Decode(*Codec().Encode(full));
  ASSERT_OK(back);
  EXPECT_EQ(back->id.Hex(), kID);
  EXPECT_EQ(back->name, "n");
  EXPECT_TRUE(back->on);
  EXPECT_EQ(back->count, 7);
  EXPECT_EQ(back->at, absl::FromUnixMillis(1500));
  EXPECT_EQ(back->maybe, absl::FromUnixMillis(2500));
  EXPECT_EQ(back->wait, absl::Seconds(3));
  EXPECT_EQ(back->extra, full.extra);

  // Nulls give zero values; unknown and missing keys leave members alone.
  ScopedBson nulls;
  BSON_APPEND_NULL(nulls.get(), "name");
  BSON_APPEND_NULL(nulls.get(), "maybe");
  BSON_APPEND_NULL(nulls.get(), "extra");
  BSON_APPEND_INT32(nulls.get(), "other", 1);
  // Starts from a filled record, because on a fresh one a null and a missing key would look alike:
  // name goes from "n" to empty, while count has no key here and stays 7.
  Sample s = Full();
  ASSERT_OK(Codec().DecodeInto(*nulls.get(), s));
  EXPECT_EQ(s.name, "");
  EXPECT_FALSE(s.maybe.has_value());
  EXPECT_TRUE(s.extra.empty());
  EXPECT_EQ(s.count, 7);

  // An int32 is wrong for each of these members, and none of them coerces it. The codec adds the
  // part with the key; DecodeValue supplies the type found and the type wanted.
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"name", "error decoding key name: cannot decode 32-bit integer into a string type"},
      {"at", "error decoding key at: cannot decode 32-bit integer into a time.Time"},
      {"maybe", "error decoding key maybe: cannot decode 32-bit integer into a *time.Time"},
      {"_id", "error decoding key _id: cannot decode 32-bit integer into an ObjectID"},
      {"on", "error decoding key on: cannot decode 32-bit integer into a boolean type"},
      {"extra",
       "error decoding key extra: cannot decode 32-bit integer into an embedded document type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ScopedBson doc;
    BSON_APPEND_INT32(doc.get(), c.key, 1);
    auto got = Codec().Decode(*doc.get());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A structured member is a sub-document; a text that is no JSON object is stored as null rather
// than as a broken document.
TEST(RecordCodecTest, JsonObjectIsASubDocument) {
  Sample s;
  s.extra.text = R"({"n":1,"r":0.5,"t":"x"})";
  ScopedBson doc;
  Codec().Append(doc.get(), s, {"extra"});
  EXPECT_EQ(JSON(doc.get()),
            R"({ "extra" : { "n" : { "$numberInt" : "1" }, "r" : { "$numberDouble" : "0.5" }, )"
            R"("t" : "x" } })");
  // The text is not empty, so the null comes from its failing to parse as an object.
  s.extra.text = "not json";
  ScopedBson bad;
  Codec().Append(bad.get(), s, {"extra"});
  EXPECT_EQ(JSON(bad.get()), R"({ "extra" : null })");
}

}  // namespace
}  // namespace sc::mongo
