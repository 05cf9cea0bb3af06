/*
 * Checks how BSON documents are read, using small documents written as JSON. `FromJSON` builds an
 * owned document, the function under test reads it, and the outcome is compared with an expected
 * value or error text. `NestedString` answers none for whatever it cannot use, whereas
 * `DecodeMsgDoc` stops with an error that names the path and the type found. The tests share no
 * state, and a document must outlive the views and iterators taken from it.
 */
#include "internal/urlrewrite/document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/store/mongo/wrappers.h"
#include "internal/urlrewrite/bson_test_util.h"
#include "pkg/errors/testing.h"

namespace sc::urlrewrite {
namespace {

using testing::FromJSON;

// The path `a.0.b` appears twice: it gives none when `a` is an array and "x" when `a` is a
// document with a member named 0, so digits are not an index.
TEST(NestedStringTest, DocumentsOnly) {
  struct Case {
    std::string name;
    std::string doc;
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"top-level text", R"({"face_url": "http://a/1.png"})", "face_url", "http://a/1.png"},
      {"nested document", R"({"real_name_auth": {"id_card_photo_front": "f", "x": 1}})",
       "real_name_auth.id_card_photo_front", "f"},
      {"missing member", R"({"other": "x"})", "face_url", std::nullopt},
      {"missing in the middle", R"({"a": {"c": "x"}})", "a.b.c", std::nullopt},
      {"not a text", R"({"face_url": 5})", "face_url", std::nullopt},
      {"null", R"({"face_url": null})", "face_url", std::nullopt},
      {"array of texts", R"({"face_url": ["http://a/1"]})", "face_url", std::nullopt},
      {"path through an array", R"({"a": [{"b": "x"}]})", "a.b", std::nullopt},
      {"array index is not entered", R"({"a": [{"b": "x"}]})", "a.0.b", std::nullopt},
      {"digits name a member of a document", R"({"a": {"0": {"b": "x"}}})", "a.0.b", "x"},
      {"path through a text", R"({"a": "x"})", "a.b", std::nullopt},
      {"a document is not a text", R"({"a": {"b": "x"}})", "a", std::nullopt},
      {"repeated name: the last counts", R"({"a": "first", "a": "second"})", "a", "second"},
      {"empty segment names an empty member", R"({"a": {"": "x"}})", "a.", "x"},
      {"embedded NUL kept", R"({"a": "x\u0000y"})", "a", std::string("x\0y", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mongo::BsonPtr doc = FromJSON(c.doc);
    // The view points into `doc`, so the document is held in a variable until the comparison is
    // over; a temporary would leave the view dangling.
    std::optional<std::string_view> got = NestedString(*doc, c.path);
    // Copied by the view's length, not up to a NUL, so the last row compares all three bytes.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
  }
}

TEST(DecodeMsgDocTest, ReadsEntriesInOrder) {
  mongo::BsonPtr raw = FromJSON(R"({
    "_id": {"$oid": "65f0c0ffee0123456789abcd"}, "doc_id": "si_1_2:7", "extra": [1, 2],
    "msgs": [
      {"msg": {"content": "{\"url\":\"x\"}", "sender_face_url": "http://a/f.png",
               "seq": {"$numberLong": "42"}, "other": true}},
      null,
      {"msg": null},
      {"is_read": true},
      {"msg": {"seq": 7}},
      {"msg": {"seq": {"$numberDouble": "9.0"}, "content": null}}
    ]})");
  MsgDoc doc;
  ASSERT_OK(DecodeMsgDoc(*raw, &doc));
  ASSERT_EQ(doc.id.get().value_type, BSON_TYPE_OID);
  EXPECT_EQ(doc.doc, "si_1_2:7");
  // Entries without a message keep their slot. `CollectMsgFieldUpdates` builds paths such as
  // `msgs.4.msg.content` from the index here, so dropping the null at index 1 would make later
  // updates address the wrong stored entry.
  ASSERT_EQ(doc.msgs.size(), 6u);
  ASSERT_TRUE(doc.msgs[0].msg);
  EXPECT_EQ(doc.msgs[0].msg->content, R"({"url":"x"})");
  EXPECT_EQ(doc.msgs[0].msg->sender_face_url, "http://a/f.png");
  EXPECT_EQ(doc.msgs[0].msg->seq, 42);
  // A null entry, a null `msg` and an entry lacking `msg` all decode to none without an error.
  EXPECT_FALSE(doc.msgs[1].msg);
  EXPECT_FALSE(doc.msgs[2].msg);
  EXPECT_FALSE(doc.msgs[3].msg);
  ASSERT_TRUE(doc.msgs[4].msg);
  EXPECT_EQ(doc.msgs[4].msg->seq, 7);
  // A double without a fraction is accepted as an integer, 9.0 as 9; the next test shows 1.5
  // failing.
  EXPECT_EQ(doc.msgs[5].msg->seq, 9);
  EXPECT_EQ(doc.msgs[5].msg->content, "");
}

TEST(DecodeMsgDocTest, WrongShapesFail) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  // Every row but the last has an `_id`, so the named member is what fails. In "entry a text" the
  // empty document at index 0 is accepted, which is why the error names `msgs.1`.
  const Case cases[] = {
      {"doc_id of another type", R"({"_id": 1, "doc_id": 5})",
       "error decoding key doc_id: cannot decode 32-bit integer into a string type"},
      {"msgs a document", R"({"_id": 1, "msgs": {"0": {}}})",
       "error decoding key msgs: cannot decode embedded document into a slice"},
      {"entry a text", R"({"_id": 1, "msgs": [{}, "x"]})",
       "error decoding key msgs.1: cannot decode string into a msgEntryModel"},
      {"msg an array", R"({"_id": 1, "msgs": [{"msg": []}]})",
       "error decoding key msgs.0.msg: cannot decode array into a msgPayload"},
      {"content a number", R"({"_id": 1, "msgs": [{"msg": {"content": 3}}]})",
       "error decoding key msgs.0.msg.content: cannot decode 32-bit integer into a string type"},
      {"seq a text", R"({"_id": 1, "msgs": [{"msg": {"seq": "4"}}]})",
       "error decoding key msgs.0.msg.seq: cannot decode string into an integer type"},
      {"seq with a fraction", R"({"_id": 1, "msgs": [{"msg": {"seq": 1.5}}]})",
       "error decoding key msgs.0.msg.seq: cannot decode double 1.5 into an integer type"},
      {"no _id", R"({"doc_id": "a:1"})", "document has no _id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mongo::BsonPtr raw = FromJSON(c.doc);
    MsgDoc doc;
    Error err = DecodeMsgDoc(*raw, &doc);
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(DecodeMsgDocTest, CorruptBytesFail) {
  mongo::BsonPtr raw = FromJSON(R"({"_id": 1, "msgs": [{"msg": {"content": "abc"}}]})");
  // Counted from the end: four closing zero bytes (three documents and the array), four for "abc"
  // with its NUL, four for the length. Offset 12 is thus the length's low byte, and 0x40 turns 4
  // into 64, more than the whole 60-byte document.
  std::string bytes(reinterpret_cast<const char*>(bson_get_data(raw.get())), raw->len);
  // The length of "abc" (its four bytes and the terminators of three documents follow) now
  // runs past the end of its document.
  bytes[bytes.size() - 12] = 0x40;
  bson_t broken;
  // Succeeds because only the outer length and final byte are checked here, not the members.
  // `broken` borrows the buffer, so `bytes` must stay alive and unchanged.
  ASSERT_TRUE(
      bson_init_static(&broken, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  MsgDoc doc;
  EXPECT_FALSE(DecodeMsgDoc(broken, &doc).ok());
  EXPECT_FALSE(ValidateDocument(broken).ok());
  // `msgs` is an array, so none is the answer whatever the damage inside it.
  EXPECT_EQ(NestedString(broken, "msgs"), std::nullopt);
}

TEST(BsonValueTest, KeyComparesByTypeAndValue) {
  // The returned value owns a copy, as the iterator's value lies in `d`, which is freed when the
  // lambda returns.
  auto id = [](const std::string& json) {
    mongo::BsonPtr d = FromJSON(json);
    bson_iter_t it;
    EXPECT_TRUE(bson_iter_init_find(&it, d.get(), "v"));
    return BsonValue(*bson_iter_value(&it));
  };
  EXPECT_EQ(id(R"({"v": {"$oid": "65f0c0ffee0123456789abcd"}})").Key(),
            id(R"({"v": {"$oid": "65f0c0ffee0123456789abcd"}})").Key());
  EXPECT_NE(id(R"({"v": {"$oid": "65f0c0ffee0123456789abcd"}})").Key(),
            id(R"({"v": {"$oid": "65f0c0ffee0123456789abce"}})").Key());
  // The same number as a 32-bit and a 64-bit integer gives different keys, since the type byte is
  // part of the key.
  EXPECT_NE(id(R"({"v": 1})").Key(), id(R"({"v": {"$numberLong": "1"}})").Key());
  BsonValue copied = id(R"({"v": "text"})");
  // The move leaves `copied` unset, so its destructor does not free the bytes that `moved` now
  // owns.
  BsonValue moved = std::move(copied);
  BsonValue assigned;
  assigned = moved;
  EXPECT_EQ(assigned.Key(), moved.Key());
  EXPECT_FALSE(BsonValue().has_value());
}

}  // namespace
}  // namespace sc::urlrewrite
