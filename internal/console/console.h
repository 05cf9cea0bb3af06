// The web console: its files, compiled into the program, served under /console/ beside the admin
// API on the same origin.
//
// Every answer under /console/ carries the console's security policy (no script, style or frame
// from anywhere but the api itself, no inline script or style, no MIME sniffing, no referrer).
// Files are answered with their content type, an entity tag and `Cache-Control: no-cache`, so
// that a browser revalidates and gets 304 until the program changes.
//
// The file table is a constant; the functions are stateless and safe for concurrent use.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/httpserver/http_server.h"

namespace sc::console {

// One file compiled into the program.
struct EmbeddedFile {
  std::string_view name;          // the path below /console/, e.g. "app.js"
  std::string_view content_type;  // by its extension
  std::string_view etag;          // a quoted strong entity tag of its content
  std::string_view body;
};

// Every console file, from the generated source.
const std::vector<EmbeddedFile>& EmbeddedFiles();

// The file a path below /console/ names; "" names index.html. Null when there is none.
const EmbeddedFile* FindFile(std::string_view name);

// Whether `path` (as received, before decoding) is the console's: /console or below /console/.
bool IsConsolePath(std::string_view path);

// Answers a request for a console path: /console redirects to /console/; GET and HEAD of a file
// answer it (304 when If-None-Match names its tag); another method answers 405, an unknown name
// 404.
void ServeConsole(const HttpRequest& request, HttpResponder& responder);

// A handler that serves the console's paths and hands every other request to `next`.
HttpHandler WithConsole(HttpHandler next);

}  // namespace sc::console
