/*
 * Pins down the range parser, the content type choice and the planning of file answers, without
 * opening a file or a connection. Tables drive the parser, the conditional requests and the open
 * errors, while separate tests look into the multipart body and the sources of the content type.
 * Most plans are made for one imaginary 100-byte log file, so expected lengths and offsets can be
 * worked out by hand. Type detection is passed in as a callback, which lets a test fail when it
 * runs unexpectedly or count its calls.
 */
#include "pkg/httpserver/file_answer.h"

#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace sc {
namespace {

TEST(ParseByteRangesTest, Table) {
  // A default Error in want_err means that parsing must succeed, and then `want` is compared,
  // including the order of the ranges.
  struct Case {
    std::string header;
    uint64_t size;
    std::vector<ByteRange> want;
    Error want_err;
  };
  // Ranges are start and length, not start and end: "bytes=90-500" of 100 bytes is clipped to
  // 90-99, so {90, 10}. Blanks and an empty last element are tolerated. A range that is well
  // formed but selects nothing, such as "-0" or anything in an empty file, is kRangeNoOverlap,
  // while bad syntax, a reversed range or a number too big for uint64_t is kInvalidRange.
  const Case cases[] = {
      {"", 100, {}, Error()},
      {"bytes=0-9", 100, {{0, 10}}, Error()},
      {"bytes=90-", 100, {{90, 10}}, Error()},
      {"bytes=90-500", 100, {{90, 10}}, Error()},
      {"bytes=-10", 100, {{90, 10}}, Error()},
      {"bytes=-500", 100, {{0, 100}}, Error()},
      {"bytes= 0-1 , 5-6 ,", 100, {{0, 2}, {5, 2}}, Error()},
      {"bytes=0-0,200-300", 100, {{0, 1}}, Error()},
      {"bytes=100-", 100, {}, kRangeNoOverlap},
      {"bytes=-0", 100, {}, kRangeNoOverlap},
      {"bytes=0-", 0, {}, kRangeNoOverlap},
      {"bytes=5-4", 100, {}, kInvalidRange},
      {"bytes=a-4", 100, {}, kInvalidRange},
      {"bytes=4", 100, {}, kInvalidRange},
      {"bytes=--4", 100, {}, kInvalidRange},
      {"items=0-1", 100, {}, kInvalidRange},
      {"bytes=99999999999999999999-", 100, {}, kInvalidRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " size " + std::to_string(c.size));
    Result<std::vector<ByteRange>> got = ParseByteRanges(c.header, c.size);
    if (c.want_err) {
      // ASSERT rather than EXPECT, because error() on the next line needs a failed result.
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(c.want_err)) << got.error().message();
    } else {
      ASSERT_OK(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ContentTypeTest, ByExtensionAndSniffing) {
  EXPECT_EQ(ContentTypeByExtension("logs/joblog/abc.log"), "text/plain; charset=utf-8");
  // Extensions match regardless of case.
  EXPECT_EQ(ContentTypeByExtension("A.JSON"), "application/json");
  // The dot belongs to the directory, so the name itself has no extension.
  EXPECT_EQ(ContentTypeByExtension("dir.v2/noext"), std::nullopt);
  EXPECT_EQ(ContentTypeByExtension("x.unknownext"), std::nullopt);
  // Tab, CR, LF and even ESC, as used by terminal colours, still count as text.
  EXPECT_EQ(SniffContentType("plain text\r\n\tok\x1b"), "text/plain; charset=utf-8");
  // The explicit length keeps the NUL; built from the bare literal, the string would end after
  // "a".
  EXPECT_EQ(SniffContentType(std::string("a\0b", 3)), "application/octet-stream");
  EXPECT_EQ(SniffContentType(""), "text/plain; charset=utf-8");
  // Only the first 512 bytes count.
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + std::string(1, '\0')),
            "text/plain; charset=utf-8");
}

// The file of these cases: 100 bytes, modified at kModified.
const absl::Time kModified =
    absl::FromCivil(absl::CivilSecond(2024, 1, 2, 3, 4, 5), absl::UTCTimeZone()) +
    absl::Milliseconds(250);
// Whole seconds, while kModified carries another 250 ms. The "ims equal" and "ius at modification"
// cases therefore prove that the fraction is ignored when dates are compared.
constexpr char kModifiedText[] = "Tue, 02 Jan 2024 03:04:05 GMT";
constexpr char kEarlier[] = "Tue, 02 Jan 2024 03:04:04 GMT";

FileFacts LogFile() { return FileFacts{"joblog/x.log", 100, kModified}; }

// Passed where the type must come from the caller or the extension. ADD_FAILURE is used since
// FAIL() returns without a value and would not compile in a function that returns a string.
std::string NoDetect() {
  ADD_FAILURE() << "content type detection should not run";
  return "";
}

// The rows fill this aggregate by position, so a field that is added or moved shifts the meaning
// of every row.
struct PlanCase {
  std::string name;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> request;
  std::string etag;  // set on the answer before planning
  int want_status;
  std::optional<uint64_t> want_length;
  std::vector<std::pair<std::string, std::string>> want_headers;  // "" value: must be absent
};

TEST(PlanFileAnswerTest, ConditionalsAndRanges) {
  // Lengths of the 416 rows are those of the error text plus a newline: 32 + 1 = 33 and 13 + 1 =
  // 14. Two ranges of 100 bytes add up to 200, more than the file, so the whole file is sent.
  // If-None-Match compares weakly, so W/"v1" matches "v1", whereas If-Match refuses weak tags. A
  // 412 has length 0, but a 304 has no length at all.
  const PlanCase cases[] = {
      {"plain get",
       "GET",
       {},
       "",
       200,
       100,
       {{"Last-Modified", kModifiedText},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", ""}}},
      {"single range",
       "GET",
       {{"Range", "bytes=10-19"}},
       "",
       206,
       10,
       {{"Content-Range", "bytes 10-19/100"}, {"Accept-Ranges", "bytes"}}},
      {"unsatisfiable",
       "GET",
       {{"Range", "bytes=100-"}},
       "",
       416,
       33,
       {{"Content-Range", "bytes */100"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"}}},
      {"malformed range", "GET", {{"Range", "bytes=x"}}, "", 416, 14, {{"Content-Range", ""}}},
      {"ranges larger than the file are ignored",
       "GET",
       {{"Range", "bytes=0-99,0-99"}},
       "",
       200,
       100,
       {{"Content-Range", ""}}},
      {"ims equal",
       "GET",
       {{"If-Modified-Since", kModifiedText}},
       "",
       304,
       std::nullopt,
       {{"Content-Type", ""}, {"Last-Modified", kModifiedText}}},
      {"ims earlier", "GET", {{"If-Modified-Since", kEarlier}}, "", 200, 100, {}},
      {"ims ignored for post", "POST", {{"If-Modified-Since", kModifiedText}}, "", 200, 100, {}},
      {"ims unparsable", "GET", {{"If-Modified-Since", "yesterday"}}, "", 200, 100, {}},
      {"inm match drops last-modified",
       "GET",
       {{"If-None-Match", "\"v2\", W/\"v1\""}},
       "\"v1\"",
       304,
       std::nullopt,
       {{"Last-Modified", ""}, {"ETag", "\"v1\""}}},
      {"inm star", "HEAD", {{"If-None-Match", "*"}}, "", 304, std::nullopt, {}},
      {"inm match on put", "PUT", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 412, 0, {}},
      {"inm miss beats ims",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kModifiedText}},
       "\"v1\"",
       200,
       100,
       {}},
      {"if-match miss", "GET", {{"If-Match", "\"v2\""}}, "\"v1\"", 412, 0, {}},
      {"if-match weak never matches", "GET", {{"If-Match", "W/\"v1\""}}, "W/\"v1\"", 412, 0, {}},
      {"if-match hit", "GET", {{"If-Match", "\"v0\",\"v1\""}}, "\"v1\"", 200, 100, {}},
      {"ius before modification", "GET", {{"If-Unmodified-Since", kEarlier}}, "", 412, 0, {}},
      {"ius at modification", "GET", {{"If-Unmodified-Since", kModifiedText}}, "", 200, 100, {}},
      {"if-range date matches",
       "GET",
       {{"Range", "bytes=0-4"}, {"If-Range", kModifiedText}},
       "",
       206,
       5,
       {}},
      {"if-range stale date",
       "GET",
       {{"Range", "bytes=0-4"}, {"If-Range", kEarlier}},
       "",
       200,
       100,
       {}},
      {"if-range etag matches",
       "GET",
       {{"Range", "bytes=0-4"}, {"If-Range", "\"v1\""}},
       "\"v1\"",
       206,
       5,
       {}},
      {"if-range etag differs",
       "GET",
       {{"Range", "bytes=0-4"}, {"If-Range", "\"v0\""}},
       "\"v1\"",
       200,
       100,
       {}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHeaders req;
    for (const auto& [k, v] : c.request) req.Add(k, v);
    HttpHeaders answer;
    // Rows with an empty etag plan an answer that has no ETag header.
    if (!c.etag.empty()) answer.Set("ETag", c.etag);
    FileAnswerPlan plan = PlanFileAnswer(c.method, req, answer, LogFile(), NoDetect, "B");
    EXPECT_EQ(plan.status, c.want_status);
    EXPECT_EQ(plan.content_length, c.want_length);
    for (const auto& [k, v] : c.want_headers) {
      if (v.empty()) {
        EXPECT_FALSE(plan.headers.Has(k)) << k;
      } else {
        EXPECT_EQ(plan.headers.Get(k), v) << k;
      }
    }
    // Adds up what a writer would send, so that the announced length cannot drift from the body.
    uint64_t body_bytes = 0;
    for (const auto& piece : plan.body) {
      body_bytes += piece.text.size() + (piece.span ? piece.span->length : 0);
    }
    // A 304 has no length and must have no body bytes either.
    EXPECT_EQ(body_bytes, c.want_length.value_or(0));
  }
}

TEST(PlanFileAnswerTest, ErrorBodiesAreGoTexts) {
  HttpHeaders req;
  req.Add("Range", "bytes=500-");
  FileAnswerPlan plan = PlanFileAnswer("GET", req, {}, LogFile(), NoDetect, "B");
  // Guards the index below; a failed EXPECT would go on and read past the end.
  ASSERT_EQ(plan.body.size(), 1u);
  EXPECT_EQ(plan.body[0].text, "invalid range: failed to overlap\n");

  struct Case {
    int err;
    int status;
    std::string body;
  };
  // A symlink loop is answered like a missing file, and EIO stands for the errors without a status
  // of their own.
  const Case cases[] = {{ENOENT, 404, "404 page not found\n"},
                        {EISDIR, 404, "404 page not found\n"},
                        {ELOOP, 404, "404 page not found\n"},
                        {EACCES, 403, "403 Forbidden\n"},
                        {EIO, 500, "500 Internal Server Error\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    HttpHeaders answer;
    answer.Set("Content-Disposition", "attachment");
    FileAnswerPlan p = PlanFileError(c.err, answer);
    EXPECT_EQ(p.status, c.status);
    ASSERT_EQ(p.body.size(), 1u);
    EXPECT_EQ(p.body[0].text, c.body);
    // Compares an optional with a number, so an absent length fails too.
    EXPECT_EQ(p.content_length, c.body.size());
    EXPECT_EQ(p.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    // Headers set by the caller survive on an error answer.
    EXPECT_EQ(p.headers.Get("Content-Disposition"), "attachment");
  }
}

TEST(PlanFileAnswerTest, MultipartLayout) {
  HttpHeaders req;
  // The suffix range takes the last 3 of 100 bytes, so it starts at 97.
  req.Add("Range", "bytes=0-1,-3");
  FileAnswerPlan plan = PlanFileAnswer("GET", req, {}, LogFile(), NoDetect, "BND");
  EXPECT_EQ(plan.status, 206);
  EXPECT_EQ(plan.headers.Get("Content-Type"), "multipart/byteranges; boundary=BND");
  // Header, span, header, span and closing delimiter.
  ASSERT_EQ(plan.body.size(), 5u);
  EXPECT_EQ(plan.body[0].text,
            "--BND\r\nContent-Range: bytes 0-1/100\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(plan.body[1].span, (ByteRange{0, 2}));
  // From the second part on, the delimiter begins with the CRLF that ends the preceding data; the
  // first part has none.
  EXPECT_EQ(plan.body[2].text,
            "\r\n--BND\r\nContent-Range: bytes 97-99/100\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(plan.body[3].span, (ByteRange{97, 3}));
  EXPECT_EQ(plan.body[4].text, "\r\n--BND--\r\n");
  uint64_t total = 0;
  for (const auto& piece : plan.body)
    total += piece.text.size() + (piece.span ? piece.span->length : 0);
  // The length covers the part headers as well: 80 + 2 + 84 + 3 + 11 = 180. That exceeds the
  // 100-byte file, yet the answer stays multipart, since the ranges themselves select just 5
  // bytes.
  EXPECT_EQ(plan.content_length, total);
}

TEST(PlanFileAnswerTest, ContentTypeSources) {
  HttpHeaders answer;
  answer.Set("Content-Type", "application/x-custom");
  // The .log extension would give text/plain, so this shows that the caller's type wins.
  FileAnswerPlan plan = PlanFileAnswer("GET", {}, answer, LogFile(), NoDetect, "B");
  EXPECT_EQ(plan.headers.Get("Content-Type"), "application/x-custom");

  int detected = 0;
  // An extension that is not known leaves detection as the last source.
  FileFacts unknown{"data.bin9", 4, kModified};
  plan = PlanFileAnswer(
      "GET", {}, {}, unknown,
      [&] {
        ++detected;
        return std::string("application/octet-stream");
      },
      "B");
  // Exactly one call matters, as a real callback may have to read the file.
  EXPECT_EQ(detected, 1);
  EXPECT_EQ(plan.headers.Get("Content-Type"), "application/octet-stream");

  // An unknown modification time gives no Last-Modified, and date conditions are ignored.
  FileFacts undated{"x.log", 4, absl::UnixEpoch()};
  HttpHeaders req;
  req.Add("If-Modified-Since", kModifiedText);
  plan = PlanFileAnswer("GET", req, {}, undated, NoDetect, "B");
  // The date sent is later than the epoch, so comparing it with the placeholder time would have
  // given 304.
  EXPECT_EQ(plan.status, 200);
  EXPECT_FALSE(plan.headers.Has("Last-Modified"));
}

}  // namespace
}  // namespace sc
