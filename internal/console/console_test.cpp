#include "internal/console/console.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace sc::console {
namespace {

// Holds copies, because the recorder they come from is gone once Do returns.
struct Reply {
  int status;
  HttpHeaders headers;
  std::string body;
};

Reply Do(const std::string& method, const std::string& path,
         std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest req;
  req.method = method;
  req.target = path;
  // `/console?a=1` gives the path `/console` and the query `a=1`. Without a question mark q is
  // npos, so substr keeps the whole text and the query stays empty.
  const size_t q = path.find('?');
  req.path = path.substr(0, q);
  if (q != std::string::npos) req.raw_query = path.substr(q + 1);
  req.proto = "HTTP/1.1";
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  HttpRecorder rec(req);
  // The console has no answer with status 418, so that status proves the request reached the next
  // handler.
  HttpHandler handler = WithConsole([](HttpRequest&, HttpResponder r) {
    r.headers().Set("Content-Type", "text/plain");
    r.Send(418, "api");
  });
  handler(req, rec.responder());
  EXPECT_TRUE(rec.answered());
  return {rec.status(), rec.headers(), rec.body()};
}

TEST(ConsoleTest, AnswersAndPolicy) {
  struct Case {
    std::string method, path;
    int status;
    std::string type;  // Content-Type, when the answer has a body
  };
  // Paths are matched as they stand: `../docs/api.md` is not resolved but is simply a name the
  // table lacks, and `js` is a folder, not an entry. An empty type means that the header is not
  // checked.
  const Case cases[] = {
      {"GET", "/console/", 200, "text/html; charset=utf-8"},
      {"HEAD", "/console/", 200, "text/html; charset=utf-8"},
      {"GET", "/console/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/console/js/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/console/style.css", 200, "text/css; charset=utf-8"},
      {"GET", "/console/openapi.yaml", 200, "application/yaml; charset=utf-8"},
      {"GET", "/console", 301, ""},
      {"POST", "/console", 307, ""},
      {"GET", "/console/missing.js", 404, "text/plain; charset=utf-8"},
      {"GET", "/console/../docs/api.md", 404, "text/plain; charset=utf-8"},
      {"GET", "/console/js", 404, "text/plain; charset=utf-8"},
      {"POST", "/console/index.html", 405, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    // The policy holds for every answer under /console, errors and redirects too.
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
    if (!c.type.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    }
    if (c.status == 200) {
      EXPECT_FALSE(r.headers.Get("ETag").empty());
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache");
    }
    if (c.status == 301 || c.status == 307) {
      EXPECT_EQ(r.headers.Get("Location"), "/console/");
    }
  }
  // Everything else is the API's.
  for (const char* path : {"/admin/scheduler/jobs", "/consoles", "/", "/metrics"}) {
    // `/consoles` begins with the same letters but lacks the slash of the prefix, so it must not
    // be taken for a console path.
    Reply r = Do("GET", path);
    EXPECT_EQ(r.status, 418) << path;
    EXPECT_EQ(r.body, "api");
    EXPECT_TRUE(r.headers.Get("Content-Security-Policy").empty());
  }
}

TEST(ConsoleTest, EntityTagsRevalidate) {
  Reply first = Do("GET", "/console/js/app.js");
  const std::string etag(first.headers.Get("ETag"));
  // Two quotes alone would be an empty tag, hence a size above 2. The assertion ends the test
  // early because the requests below depend on this tag.
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_EQ(first.body, FindFile("js/app.js")->body);

  EXPECT_EQ(Do("GET", "/console/js/app.js", {{"If-None-Match", etag}}).status, 304);
  // The matching tag comes second and is marked weak, so a 304 needs the list split, the blank
  // trimmed and `W/` ignored.
  EXPECT_EQ(Do("GET", "/console/js/app.js", {{"If-None-Match", "\"x\", W/" + etag}}).status, 304);
  EXPECT_EQ(Do("GET", "/console/js/app.js", {{"If-None-Match", "\"other\""}}).status, 200);
  // Another file's tag is not this one's.
  const std::string css_tag(Do("GET", "/console/style.css").headers.Get("ETag"));
  EXPECT_NE(css_tag, etag);
  EXPECT_EQ(Do("GET", "/console/js/app.js", {{"If-None-Match", css_tag}}).status, 200);
}

// Every file the pages load (script and style links, module imports) is one the program holds, and
// no page carries inline script or style, which the policy would block.
TEST(ConsoleTest, PagesReferOnlyToEmbeddedFilesAndNothingInline) {
  std::set<std::string> names;
  for (const EmbeddedFile& f : EmbeddedFiles()) names.insert(std::string(f.name));
  // A value holding `#` or `:` does not match, which leaves out fragment links and URLs with a
  // scheme. The pattern contains `)"`, which would end a plain raw string, hence the `re`
  // delimiter.
  const std::regex html_ref(R"re((?:src|href)="([^"#:]+)")re");
  const std::regex js_import(R"re(from '(\.{1,2}/[^']+)')re");
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    SCOPED_TRACE(std::string(f.name));
    const std::string body(f.body);
    // Keeps the final slash, so a reference can be appended directly: `js/app.js` gives `js/`, and
    // a file at the top gives "".
    const std::string dir = f.name.rfind('/') == std::string_view::npos
                                ? ""
                                : std::string(f.name.substr(0, f.name.rfind('/') + 1));
    if (f.name.ends_with(".html")) {
      EXPECT_EQ(body.find("<style"), std::string::npos);
      EXPECT_EQ(body.find(" style="), std::string::npos);
      EXPECT_EQ(body.find(" onclick="), std::string::npos);
      for (std::sregex_iterator it(body.begin(), body.end(), html_ref), end; it != end; ++it) {
        EXPECT_TRUE(names.contains(dir + (*it)[1].str())) << (*it)[1];
      }
      // Matches a script tag that has no src attribute: `<script type="module">` is reported,
      // `<script src="app.js">` is not.
      std::regex bare_script(R"re(<script(?![^>]*\ssrc=)[^>]*>)re");
      EXPECT_FALSE(std::regex_search(body, bare_script)) << "inline script";
    }
    if (f.name.ends_with(".js")) {
      for (std::sregex_iterator it(body.begin(), body.end(), js_import), end; it != end; ++it) {
        std::string target = dir + (*it)[1].str();
        // Resolve "./" and "../" against the importing file's folder.
        for (size_t p; (p = target.find("/./")) != std::string::npos;) target.erase(p, 2);
        // A file at the top has no folder in front, so its `./x.js` lacks the leading slash that
        // the loop above looks for.
        if (target.starts_with("./")) target.erase(0, 2);
        // Each pass removes one folder together with the `../` after it. For `js/../x.js`, p is 2
        // and no slash comes before it, so six characters go from the start and `x.js` remains.
        // For `js/a/../b.js`, up is 2 and five characters go from position 3, leaving `js/b.js`.
        for (size_t p; (p = target.find("/../")) != std::string::npos;) {
          const size_t up = target.rfind('/', p - 1);
          target.erase(up == std::string::npos ? 0 : up + 1,
                       p + 4 - (up == std::string::npos ? 0 : up + 1));
        }
        EXPECT_TRUE(names.contains(target)) << (*it)[1] << " -> " << target;
      }
    }
  }
}

}  // namespace
}  // namespace sc::console
