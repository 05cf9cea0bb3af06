#include "internal/jobdef/secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/json/parse.h"

namespace sc::jobdef {
namespace {

// The restored text, or the error's text in angle brackets.
std::string Restored(std::string_view updated, std::string_view stored) {
  Result<std::string> r = RestoreMaskedSecrets(updated, stored);
  // The brackets keep the two outcomes apart: the expected texts in these tests that are not
  // refusals never begin with `<`, so an unexpected refusal shows up as a plain mismatch with its
  // message in the output.
  return r.ok() ? *r : "<" + r.error().message() + ">";
}

TEST(SecretsTest, SecretNames) {
  struct Case {
    std::string name;
    bool secret;
  };
  const Case cases[] = {
      {"sourceSecretKey", true},
      {"destSecretKey", true},
      {"SECRETKEY", true},
      {"secretkey", true},
      {"mySecretKEY", true},
      {"source\xC5\xBF"
       "ecretKey",
       true},  // long s
      {"sourceSecret\xE2\x84\xAA"
       "ey",
       true},  // Kelvin sign
      {"password", true},
      {"smtpPassword", true},
      {"PASSWD", true},
      {"apiToken", true},
      {"clientSecret", true},
      {"webhookApiKey", true},
      {"sshPrivateKey", true},
      {"awsCredentials", true},
      {"tokens", false},
      {"passwordHint", false},
      {"secretKeyId", false},
      {"secret_key", false},
      {"sourceSecretKeys", false},
      {"sourceAccessKey", false},
      {"ecretKey", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSecretParamName(c.name), c.secret);
  }
}

// One text and its exact mask. Secret strings that must vanish carry the marker `s3cr3t`, which
// the masking test searches for in its output, so a value that is meant to survive must not
// contain it. Secrets without the marker, such as 12345 or true, are guarded by `want` alone.
struct MaskCase {
  const char* what;
  std::string in;
  std::string want;
};

const MaskCase kMaskCases[] = {
    {"flat, spacing and order kept",
     "{ \"sourceEngine\" : \"minio\",\n  \"sourceSecretKey\":\"s3cr3t-src\", "
     "\"destSecretKey\" :\t\"s3cr3t-dst\" ,\"destRegion\":\"\"}",
     "{ \"sourceEngine\" : \"minio\",\n  \"sourceSecretKey\":\"******\", "
     "\"destSecretKey\" :\t\"******\" ,\"destRegion\":\"\"}"},
    {"any letter case", R"({"SOURCESECRETKEY":"s3cr3t-a","secretkey":"s3cr3t-b"})",
     R"({"SOURCESECRETKEY":"******","secretkey":"******"})"},
    {"look-alike names untouched",
     R"({"secretKeyId":"keep1","secret_key":"keep2","sourceAccessKey":"keep3"})",
     R"({"secretKeyId":"keep1","secret_key":"keep2","sourceAccessKey":"keep3"})"},
    {"nested objects and arrays",
     R"({"a":{"b":[1,{"xSecretKey":"s3cr3t-n"},[{"ySecretKey":"s3cr3t-m"}]]},"z":[]})",
     R"({"a":{"b":[1,{"xSecretKey":"******"},[{"ySecretKey":"******"}]]},"z":[]})"},
    {"escaped name", R"({"source\u0053ecretKey":"s3cr3t-e"})",
     R"({"source\u0053ecretKey":"******"})"},
    {"kelvin sign in the name",
     "{\"sourceSecret\xE2\x84\xAA"
     "ey\":\"s3cr3t-k\"}",
     "{\"sourceSecret\xE2\x84\xAA"
     "ey\":\"******\"}"},
    {"values of any type masked whole",
     R"({"aSecretKey":12345,"bSecretKey":{"s3cr3t-o":[1,"}"]},"cSecretKey":["s3cr3t-x"],"dSecretKey":true})",
     R"({"aSecretKey":"******","bSecretKey":"******","cSecretKey":"******","dSecretKey":"******"})"},
    {"null and empty kept", R"({"sourceSecretKey":null,"destSecretKey":""})",
     R"({"sourceSecretKey":null,"destSecretKey":""})"},
    {"duplicates all masked", R"({"destSecretKey":"s3cr3t-1","destSecretKey":"s3cr3t-2"})",
     R"({"destSecretKey":"******","destSecretKey":"******"})"},
    {"escapes in other strings",
     R"({"note":"a\"b\\","destSecretKey":"s3cr3t-\"q\\","k\"SecretKey":"s3cr3t-w"})",
     R"({"note":"a\"b\\","destSecretKey":"******","k\"SecretKey":"******"})"},
    {"secret-looking values of other members kept",
     R"({"name":"destSecretKey","v":["xSecretKey"]})",
     R"({"name":"destSecretKey","v":["xSecretKey"]})"},
    {"not an object", R"(["sourceSecretKey","s"])", R"(["sourceSecretKey","s"])"},
    {"null text", "null", "null"},
    {"already masked", R"({"destSecretKey":"******"})", R"({"destSecretKey":"******"})"},
    {"invalid without secret names", R"({"limit":10,})", R"({"limit":10,})"},
    {"empty text", "", ""},
    {"invalid naming a secret", R"({"destSecretKey":"s3cr3t-i",})", "******"},
    {"invalid naming a secret in another case", "{destsecretkey: 's3cr3t-j'}", "******"},
    {"invalid with an escape",
     R"({"dest\u0053ecretKey":"s3cr3t-u"})"
     "x",
     "******"},
    {"passwords, tokens and other secrets",
     R"({"smtp":{"user":"ops","password":"s3cr3t-p"},"apiToken":"s3cr3t-t","clientSecret":7})",
     R"({"smtp":{"user":"ops","password":"******"},"apiToken":"******","clientSecret":"******"})"},
    {"a URL's password, only that part",
     R"({"sourceEndpoint":"https://ops:s3cr3t-u%40x@s3.example:9000/b?x=1","hook":"http://a@b/c"})",
     R"({"sourceEndpoint":"https://ops:******@s3.example:9000/b?x=1","hook":"http://a@b/c"})"},
    {"strings that only look like URLs untouched",
     R"({"a":"mailto:x:y@z","b":"1://u:p","c":"no scheme://u:p@h","d":"http://h/p:q@r"})",
     R"({"a":"mailto:x:y@z","b":"1://u:p","c":"no scheme://u:p@h","d":"http://h/p:q@r"})"},
    {"text that is not JSON and holds a password", "{password=s3cr3t-j", "******"},
    {"text that is not JSON and holds a URL's password", "{https://u:s3cr3t-v@h", "******"},
};

TEST(SecretsTest, MaskSecrets) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.what);
    const std::string got = MaskSecrets(c.in);
    EXPECT_EQ(got, c.want);
    // Independent of `want`, so a secret copied into an expected text by mistake still fails.
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos) << got;
    // A member already holding the mask is replaced by the same bytes, and a bare `******` is
    // invalid JSON that names no secret, so it passes through unchanged.
    EXPECT_EQ(MaskSecrets(got), got) << "masking twice changed the text";
  }
}

// The mask of a valid text is valid JSON again.
TEST(SecretsTest, MaskedTextStaysValid) {
  for (const MaskCase& c : kMaskCases) {
    // Invalid texts are skipped because their mask is either the same invalid text or the bare,
    // unquoted asterisks.
    if (!json::Valid(c.in)) continue;
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(json::Valid(MaskSecrets(c.in)));
  }
}

// Nesting far deeper than any recursion would survive under a sanitizer.
TEST(SecretsTest, DeepNesting) {
  const int depth = 4000;  // 8000 levels: within what the JSON reader accepts
  std::string in, want;
  // Each round opens an object and an array, so the secret ends up below 4000 of each.
  for (int i = 0; i < depth; ++i) in += "{\"a\":[";
  // Copied before the secret is added, so that the two texts differ in that one value only.
  want = in;
  in += R"({"destSecretKey":"s3cr3t"})";
  want += R"({"destSecretKey":"******"})";
  for (int i = 0; i < depth; ++i) {
    in += "]}";
    want += "]}";
  }
  ASSERT_TRUE(json::Valid(in));
  EXPECT_EQ(MaskSecrets(in), want);
  // The stored value is looked up by its full path, here 8001 steps: 4000 member names `a`, 4000
  // array positions and the secret's own name. This also takes the restore's walks for endpoints
  // and access keys through the same depth.
  EXPECT_EQ(Restored(want, in), in);
}

// What a console does: it shows the masked text and sends it back, perhaps edited.
TEST(SecretsTest, RestoreMaskedSecrets) {
  const std::string stored =
      R"({"sourceEngine":"minio","sourceSecretKey":"src-secret","nested":{"destSecretKey":"dst-secret"},)"
      R"("list":[{"aSecretKey":"a0"},{"aSecretKey":{"raw": [1, 2]}}]})";
  struct Case {
    const char* what;
    std::string updated;
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {"sent back unchanged", MaskSecrets(stored), stored, stored},
      {"other members edited, masks kept",
       R"({"sourceEngine":"minio-old", "sourceSecretKey":"******","nested":{"destSecretKey":"******"}})",
       stored,
       R"({"sourceEngine":"minio-old", "sourceSecretKey":"src-secret","nested":{"destSecretKey":"dst-secret"}})"},
      {"a new secret replaces the stored one",
       R"({"sourceSecretKey":"new-secret","nested":{"destSecretKey":"******"}})", stored,
       R"({"sourceSecretKey":"new-secret","nested":{"destSecretKey":"dst-secret"}})"},
      {"cleared secret stays cleared", R"({"sourceSecretKey":""})", stored,
       R"({"sourceSecretKey":""})"},
      {"array positions", R"({"list":[{"aSecretKey":"******"},{"aSecretKey":"******"}]})", stored,
       R"({"list":[{"aSecretKey":"a0"},{"aSecretKey":{"raw": [1, 2]}}]})"},
      {"moved member has no counterpart", R"({"destSecretKey":"******"})", stored,
       R"({"destSecretKey":"******"})"},
      {"names compared exactly", R"({"SourceSecretKey":"******"})", stored,
       R"({"SourceSecretKey":"******"})"},
      {"mask on a member that is not secret", R"({"sourceEngine":"******"})", stored,
       R"({"sourceEngine":"******"})"},
      {"escaped mask", R"({"sourceSecretKey":"\u002a*****"})", stored,
       R"({"sourceSecretKey":"src-secret"})"},
      {"last of duplicate stored members", R"({"destSecretKey":"******"})",
       R"({"destSecretKey":"first","destSecretKey":"second"})", R"({"destSecretKey":"second"})"},
      {"duplicates paired in order", R"({"destSecretKey":"******","destSecretKey":"******"})",
       R"({"destSecretKey":"first","destSecretKey":"second"})",
       R"({"destSecretKey":"first","destSecretKey":"second"})"},
      {"stored text not valid JSON", R"({"destSecretKey":"******"})", R"({"destSecretKey":"x",)",
       R"({"destSecretKey":"******"})"},
      {"whole text masked", "******", R"({"destSecretKey":"x",)", R"({"destSecretKey":"x",)"},
      {"whole mask against a valid stored text", "******", stored, "******"},
      {"updated text not valid JSON", R"({"destSecretKey":"******",)", stored,
       R"({"destSecretKey":"******",)"},
      {"empty update", "", stored, ""},
      {"a URL's password in the very URL it was stored in",
       R"({"hook":"https://ops:******@h.example/x","smtpPassword":"******","smtpUrl":"smtp://m"})",
       R"({"hook":"https://ops:pw1@h.example/x","smtpPassword":"pw2","smtpUrl":"smtp://m"})",
       R"({"hook":"https://ops:pw1@h.example/x","smtpPassword":"pw2","smtpUrl":"smtp://m"})"},
      {"a URL's password not into another host", R"({"hook":"https://ops:******@evil.example/x"})",
       R"({"hook":"https://ops:pw1@h.example/x"})",
       R"({"hook":"https://ops:******@evil.example/x"})"},
      {"a password not for another service",
       R"({"smtpPassword":"******","smtpUrl":"smtp://evil.example"})",
       R"({"smtpPassword":"pw2","smtpUrl":"smtp://m.example"})",
       "<smtpPassword must be given again when the service or account beside it changes>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Restored(c.updated, c.stored), c.want);
  }
}

// Every masked text comes back byte for byte against its original.
TEST(SecretsTest, RestoreUndoesMask) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.what);
    // The original plays the stored text. A kept null or empty value is no mask, so nothing is
    // replaced; a value that was `******` from the start is replaced by itself; and the texts
    // masked whole come back through the comparison with the stored text's own mask.
    EXPECT_EQ(Restored(MaskSecrets(c.in), c.in), c.in);
  }
}

// A stored key stands only for the service and account it was given for: a mask is restored
// while its side's endpoint and access key read as stored, and refused otherwise.
TEST(SecretsTest, RestoreOnlyForTheStoredServiceAndAccount) {
  // The keys contain `s3cr3t` and the changed endpoints below contain `elsewhere`, so that the
  // loop at the end can search refusals for both.
  const std::string stored =
      R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"src-s3cr3t",)"
      R"("destEndpoint":"http://dst:9000","destAccessKey":"DST-AK","destSecretKey":"dst-s3cr3t",)"
      R"("sourceBucket":"a"})";
  // The prefix in front of `Endpoint` and `AccessKey` is cut from the secret's own name, so it
  // keeps the letter case the update used.
  const std::string source_again =
      "<sourceSecretKey must be given again when sourceEndpoint or sourceAccessKey changes>";
  const std::string dest_again =
      "<destSecretKey must be given again when destEndpoint or destAccessKey changes>";
  struct Case {
    const char* what;
    std::string updated;
    // Given per row because the nested rows and the one with nothing stored need a text of their
    // own.
    std::string stored;
    std::string want;
  };
  // A missing endpoint differs from a stored one just as an empty one does, while an access key
  // absent from both texts, as in the nested rows, counts as equal. One changed side refuses the
  // whole update: with a new `destEndpoint` the source mask passes its check, yet no text is
  // returned. `sourceEndpoint` and `SourceEndpoint` fold to one entry, so the later value wins
  // unless it is null. The same name inside `o` has a different path and is therefore not
  // compared.
  const Case cases[] = {
      {"sent back unchanged", MaskSecrets(stored), stored, stored},
      {"bucket changed",
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"******","sourceBucket":"b"})",
       stored,
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"src-s3cr3t","sourceBucket":"b"})"},
      {"endpoint changed",
       R"({"sourceEndpoint":"http://elsewhere","sourceAccessKey":"SRC-AK","sourceSecretKey":"******"})",
       stored, source_again},
      {"access key changed",
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"OTHER","sourceSecretKey":"******"})",
       stored, source_again},
      {"endpoint left out", R"({"sourceAccessKey":"SRC-AK","sourceSecretKey":"******"})", stored,
       source_again},
      {"endpoint emptied",
       R"({"sourceEndpoint":"","sourceAccessKey":"SRC-AK","sourceSecretKey":"******"})", stored,
       source_again},
      {"destination side changed, source side kept",
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"******",)"
       R"("destEndpoint":"http://elsewhere","destAccessKey":"DST-AK","destSecretKey":"******"})",
       stored, dest_again},
      {"changed side with its key given again",
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"******",)"
       R"("destEndpoint":"http://elsewhere","destAccessKey":"DST-AK","destSecretKey":"new"})",
       stored,
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"src-s3cr3t",)"
       R"("destEndpoint":"http://elsewhere","destAccessKey":"DST-AK","destSecretKey":"new"})"},
      {"a side without a mask may change",
       R"({"sourceEndpoint":"http://elsewhere","sourceAccessKey":"X","sourceSecretKey":"new"})",
       stored,
       R"({"sourceEndpoint":"http://elsewhere","sourceAccessKey":"X","sourceSecretKey":"new"})"},
      // Read as the parameter decoder reads them.
      {"names in another letter case, same values",
       R"({"SOURCEENDPOINT":"http://src:9000","SourceAccessKey":"SRC-AK","sourceSecretKey":"******"})",
       stored,
       R"({"SOURCEENDPOINT":"http://src:9000","SourceAccessKey":"SRC-AK","sourceSecretKey":"src-s3cr3t"})"},
      {"a later member in another case wins",
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"******",)"
       R"("SourceEndpoint":"http://elsewhere"})",
       stored, source_again},
      {"a later null changes nothing",
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"******",)"
       R"("sourceEndpoint":null})",
       stored,
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"src-s3cr3t",)"
       R"("sourceEndpoint":null})"},
      {"escapes read as their characters",
       R"({"sourceEndpoint":"http:\/\/src:9000","sourceAccessKey":"SRC-\u0041K","sourceSecretKey":"******"})",
       stored,
       R"({"sourceEndpoint":"http:\/\/src:9000","sourceAccessKey":"SRC-\u0041K","sourceSecretKey":"src-s3cr3t"})"},
      {"a later duplicate wins",
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"******",)"
       R"("sourceAccessKey":"OTHER"})",
       stored, source_again},
      {"kelvin sign spelling the access key's name",
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"******",)"
       "\"sourceAccess\xE2\x84\xAA"
       "ey\":\"OTHER\"}",
       stored, source_again},
      // Sides are the objects that hold the members, at any depth.
      {"nested side changed", R"({"dest":{"endpoint":"http://elsewhere","secretKey":"******"}})",
       R"({"dest":{"endpoint":"http://dst","secretKey":"nested-s3cr3t"}})",
       "<secretKey must be given again when endpoint or accessKey changes>"},
      {"nested side kept", R"({"dest":{"endpoint":"http://dst","secretKey":"******"},"x":1})",
       R"({"dest":{"endpoint":"http://dst","secretKey":"nested-s3cr3t"}})",
       R"({"dest":{"endpoint":"http://dst","secretKey":"nested-s3cr3t"},"x":1})"},
      {"a member of another object is another side",
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"******",)"
       R"("o":{"sourceEndpoint":"http://elsewhere"}})",
       stored,
       R"({"sourceEndpoint":"http://src:9000","sourceAccessKey":"SRC-AK","sourceSecretKey":"src-s3cr3t",)"
       R"("o":{"sourceEndpoint":"http://elsewhere"}})"},
      {"a mask with nothing stored stays, whatever changed",
       R"({"sourceEndpoint":"http://elsewhere","sourceSecretKey":"******"})",
       R"({"sourceEndpoint":"http://src:9000"})",
       R"({"sourceEndpoint":"http://elsewhere","sourceSecretKey":"******"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = Restored(c.updated, c.stored);
    EXPECT_EQ(got, c.want);
    // Only refusals are searched, since a restored text rightly contains the stored key and may
    // contain the new endpoint.
    if (got.starts_with("<")) {
      EXPECT_EQ(got.find("s3cr3t"), std::string::npos) << got;
      EXPECT_EQ(got.find("elsewhere"), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace sc::jobdef
