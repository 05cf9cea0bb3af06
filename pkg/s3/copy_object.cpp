#include "pkg/s3/copy_object.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "absl/strings/str_format.h"
#include "pkg/httpserver/http_head.h"
#include "pkg/s3/curl_handles.h"
#include "pkg/s3/http_util.h"
#include "pkg/s3/multipart_copy.h"
#include "pkg/s3/text.h"

namespace sc::s3 {
namespace {

// Bytes held between the download and the upload at most (plus one network read).
constexpr size_t kBufferBytes = size_t{256} * 1024;
// How often a waiting copy looks at its context and at whether its bytes still move.
constexpr int kPollMillis = 50;

// A bounded FIFO of bytes. Push refuses data that would overflow the bound, except into an
// empty queue, so that no read of any size can wedge the pipe.
class ByteQueue {
 public:
  explicit ByteQueue(size_t cap) : cap_(cap) {}
  [[nodiscard]] size_t size() const { return buf_.size() - head_; }
  [[nodiscard]] bool HasRoom(size_t n) const { return size() == 0 || size() + n <= cap_; }
  bool Push(const char* p, size_t n) {
    if (!HasRoom(n)) return false;
    if (head_ > 0 && (head_ == buf_.size() || head_ >= cap_)) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    buf_.insert(buf_.end(), p, p + n);
    return true;
  }
  size_t Pop(char* out, size_t max) {
    const size_t n = std::min(max, size());
    if (n == 0) return 0;
    std::memcpy(out, buf_.data() + head_, n);
    head_ += n;
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    }
    return n;
  }

 private:
  size_t cap_;
  std::vector<char> buf_;
  size_t head_ = 0;
};

// One side of the copy: an easy handle, its response head and its completion.
struct Leg {
  CurlEasyPtr easy;
  std::string url;
  ResponseHead head;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool added = false;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  [[nodiscard]] std::string ErrorText() const { return TransportErrorText(result, errbuf, url); }
};

struct Pipe {
  ByteQueue queue{kBufferBytes};
  Leg get;
  Leg put;
  int64_t received = 0;  // bytes of the download's body so far
  int64_t sent = 0;      // bytes handed to the upload
  int64_t length = -1;   // the upload's declared length; -1 while unknown or chunked
  bool length_fixed = false;
  int64_t answer_bytes = 0;  // of the upload's response body
  Error upload_err;          // why the upload's body was cut off

  // Every byte that has moved so far in either direction, response heads included.
  [[nodiscard]] int64_t Moved() const {
    return received + sent + answer_bytes + static_cast<int64_t>(get.head.bytes + put.head.bytes);
  }
};

// Tells when a running count of bytes has stood still for a given time.
class StallWatch {
 public:
  explicit StallWatch(absl::Duration limit) : limit_(absl::ToChronoNanoseconds(limit)) {}
  [[nodiscard]] bool Stalled(int64_t moved) {
    const auto now = std::chrono::steady_clock::now();
    if (moved != moved_) {
      moved_ = moved;
      since_ = now;
      return false;
    }
    return now - since_ >= limit_;
  }

 private:
  std::chrono::nanoseconds limit_;
  int64_t moved_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

size_t OnDownloadBody(char* data, size_t size, size_t nitems, void* userp) {
  auto* pipe = static_cast<Pipe*>(userp);
  const size_t n = size * nitems;
  if (!pipe->queue.Push(data, n)) {
    pipe->get.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  pipe->received += static_cast<int64_t>(n);
  if (pipe->length_fixed && pipe->length >= 0 && pipe->received > pipe->length) {
    pipe->upload_err =
        Error::Format("request body is longer than the declared content length %d", pipe->length);
    return 0;  // aborts the download
  }
  return n;
}

size_t OnUploadRead(char* buffer, size_t size, size_t nitems, void* userp) {
  auto* pipe = static_cast<Pipe*>(userp);
  const size_t got = pipe->queue.Pop(buffer, size * nitems);
  if (got > 0) {
    pipe->sent += static_cast<int64_t>(got);
    return got;
  }
  if (!pipe->get.done) {
    pipe->put.paused = true;
    return CURL_READFUNC_PAUSE;
  }
  if (pipe->get.result != CURLE_OK) {
    pipe->upload_err = Error::New(text::Cat("read source body: ", pipe->get.ErrorText()));
    return CURL_READFUNC_ABORT;
  }
  if (pipe->length >= 0 && pipe->sent != pipe->length) {
    pipe->upload_err =
        Error::Format("request body length %d differs from the declared content length %d",
                      pipe->sent, pipe->length);
    return CURL_READFUNC_ABORT;
  }
  return 0;
}

size_t DiscardAnswer(char*, size_t size, size_t nitems, void* userp) {
  static_cast<Pipe*>(userp)->answer_bytes += static_cast<int64_t>(size * nitems);
  return size * nitems;
}

// libcurl's own connect time-out is five minutes; a value of 0 would mean that default.
void SetConnectTimeout(CURL* easy, absl::Duration timeout) {
  const int64_t ms = std::max<int64_t>(1, absl::ToInt64Milliseconds(timeout));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
}

// Drives the transfers as far as they go without waiting, and records the ones that finished.
void Perform(CURLM* multi, Pipe& pipe) {
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    for (Leg* leg : {&pipe.get, &pipe.put}) {
      if (leg->easy && msg->easy_handle == leg->easy.get()) {
        leg->done = true;
        leg->result = msg->data.result;
      }
    }
  }
  // Wake whichever side waits for the other.
  if (pipe.put.paused && (pipe.queue.size() > 0 || pipe.get.done)) {
    pipe.put.paused = false;
    curl_easy_pause(pipe.put.easy.get(), CURLPAUSE_CONT);
  }
  if (pipe.get.paused && pipe.queue.HasRoom(CURL_MAX_WRITE_SIZE)) {
    pipe.get.paused = false;
    curl_easy_pause(pipe.get.easy.get(), CURLPAUSE_CONT);  // may deliver held data at once
  }
}

// Waits for network activity or a transfer timer, at most `millis`.
void Wait(CURLM* multi, int millis) { curl_multi_poll(multi, nullptr, 0, millis, nullptr); }

// Removes the easy handles from the multi handle before either is cleaned up.
class Attachments {
 public:
  explicit Attachments(CURLM* multi) : multi_(multi) {}
  Attachments(const Attachments&) = delete;
  Attachments& operator=(const Attachments&) = delete;
  ~Attachments() {
    for (CURL* e : easies_) curl_multi_remove_handle(multi_, e);
  }
  bool Add(CURL* easy) {
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
    easies_.push_back(easy);
    return true;
  }

 private:
  CURLM* multi_;
  std::vector<CURL*> easies_;
};

}  // namespace

struct CopySession::Handles {
  CurlMultiPtr multi;
};

CopySession::CopySession() : handles_(std::make_unique<Handles>()) {
  // Without libcurl the session has no multi handle, and each copy reports why on its own.
  if (EnsureCurlGlobalInit()) return;
  handles_->multi.reset(curl_multi_init());
}

CopySession::~CopySession() = default;

namespace {

// One copy's transfers and what they share. The members are declared in the order they must
// outlive each other: the easy handles point into the pipe and the header list, and are taken off
// the multi handle before either is cleaned up.
struct Transfer {
  Transfer(const Context& ctx, const CopyOptions& options, CURLM* session_multi)
      : ctx(ctx),
        options(options),
        own_multi(session_multi != nullptr ? nullptr : curl_multi_init()),
        multi(session_multi != nullptr ? session_multi : own_multi.get()),
        attached(multi),
        watch(options.stall_timeout) {}

  [[nodiscard]] Error Stalled() const {
    return Error::Format("transfer stalled: no data moved for %s",
                         absl::FormatDuration(options.stall_timeout));
  }

  const Context& ctx;
  const CopyOptions& options;
  Pipe pipe;
  CurlSlistPtr get_headers;
  CurlSlistPtr headers;
  CurlMultiPtr own_multi;
  CURLM* multi;
  Attachments attached;
  StallWatch watch;
};

Error UploadFailed(const Error& cause) { return cause.Wrap("upload"); }

// Appends `line` to the header list; false when out of memory.
bool AddHeader(CurlSlistPtr& headers, const std::string& line) {
  curl_slist* next = curl_slist_append(headers.get(), line.c_str());
  if (next == nullptr) return false;
  if (next != headers.get()) {
    (void)headers.release();  // the first append starts the list; later ones extend it
    headers.reset(next);
  }
  return true;
}

// Opens the source: sends the GET (of `range` only, when one is given) and waits for its
// response head.
Error OpenSource(Transfer& t, const std::string& url, const ByteRange* range) {
  Pipe& pipe = t.pipe;
  pipe.get.url = url;
  pipe.get.easy.reset(curl_easy_init());
  if (!pipe.get.easy) return Error::New("download: cannot create transfer handle");
  CURL* get = pipe.get.easy.get();
  SetCommonOptions(get, pipe.get.url, pipe.get.errbuf);
  SetConnectTimeout(get, t.options.connect_timeout);
  curl_easy_setopt(get, CURLOPT_HTTPGET, 1L);
  if (range != nullptr) {
    if (!AddHeader(t.get_headers, absl::StrFormat("Range: bytes=%d-%d", range->first,
                                                  range->first + range->length - 1))) {
      return Error::New("download: out of memory");
    }
    curl_easy_setopt(get, CURLOPT_HTTPHEADER, t.get_headers.get());
  }
  curl_easy_setopt(get, CURLOPT_HEADERDATA, &pipe.get.head);
  curl_easy_setopt(get, CURLOPT_WRITEFUNCTION, OnDownloadBody);
  curl_easy_setopt(get, CURLOPT_WRITEDATA, &pipe);
  if (!t.attached.Add(get)) return Error::New("download: cannot start transfer");

  for (;;) {
    Perform(t.multi, pipe);
    if (pipe.get.head.complete || pipe.get.done) break;
    if (Error err = t.ctx.Err()) return err.Wrap("download");
    if (t.watch.Stalled(pipe.Moved())) return t.Stalled().Wrap("download");
    Wait(t.multi, kPollMillis);
  }
  if (!pipe.get.head.complete) {
    if (pipe.get.result == CURLE_OK) return Error::New("download: no response");
    return Error::New(text::Cat("download: ", pipe.get.ErrorText()));
  }
  return Error();
}

// Reads the source's answer: anything but 200 (206 with exactly the range asked for, of an
// object of the size expected) ends the copy.
Error CheckSourceAnswer(const Pipe& pipe, const ObjectSpec& obj, const ByteRange* range) {
  const int get_code = StatusCode(pipe.get.head.status_line);
  if (get_code == 404) return Error::Format("source object not found: %s", obj.key);
  if (get_code != (range != nullptr ? 206 : 200)) {
    return Error::Format("download status: %s", StatusText(pipe.get.head.status_line));
  }
  if (range != nullptr) {
    const std::string want = absl::StrFormat("bytes %d-%d/%d", range->first,
                                             range->first + range->length - 1, range->total);
    if (pipe.get.head.content_range != want) {
      return Error::Format(R"(download: the source sent range "%s", not "%s")",
                           pipe.get.head.content_range, want);
    }
  }
  return Error();
}

// Fixes the length the upload declares, reading ahead when neither side tells it.
Error DeclareLength(Transfer& t, const ObjectSpec& obj) {
  Pipe& pipe = t.pipe;
  curl_off_t declared = -1;
  curl_easy_getinfo(pipe.get.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > 0) {
    pipe.length = declared;
  } else if (obj.size > 0) {
    pipe.length = obj.size;
  } else {
    // No length known: an empty body is declared as 0, any other goes out chunked.
    for (;;) {
      Perform(t.multi, pipe);
      if (pipe.queue.size() > 0 || pipe.get.done) break;
      if (Error err = t.ctx.Err()) return UploadFailed(err);
      if (t.watch.Stalled(pipe.Moved())) return UploadFailed(t.Stalled());
      Wait(t.multi, kPollMillis);
    }
    if (pipe.queue.size() == 0) {
      if (pipe.get.result != CURLE_OK) {
        return UploadFailed(Error::New(text::Cat("read source body: ", pipe.get.ErrorText())));
      }
      pipe.length = 0;
    }
  }
  pipe.length_fixed = true;
  if (pipe.length >= 0 && pipe.received > pipe.length) {
    return UploadFailed(
        Error::Format("request body is longer than the declared content length %d", pipe.length));
  }
  return Error();
}

// Starts the destination's upload: the presigned PUT with its headers, its body read from the
// pipe.
Error StartUpload(Transfer& t, const PresignedRequest& put_req) {
  Pipe& pipe = t.pipe;
  pipe.put.url = put_req.url;
  // No "Expect: 100-continue" round trip before the body.
  if (!AddHeader(t.headers, "Expect:")) return Error::New("create upload request: out of memory");
  for (const auto& [name, value] : put_req.headers) {
    if (!ValidHeaderValue(value)) {
      return UploadFailed(Error::Format("invalid header field value for %s", name));
    }
    if (!AddHeader(t.headers, HttpField(name, value))) {
      return Error::New("create upload request: out of memory");
    }
  }
  pipe.put.easy.reset(curl_easy_init());
  if (!pipe.put.easy) return Error::New("create upload request: cannot create transfer handle");
  CURL* put = pipe.put.easy.get();
  SetCommonOptions(put, pipe.put.url, pipe.put.errbuf);
  SetConnectTimeout(put, t.options.connect_timeout);
  curl_easy_setopt(put, CURLOPT_UPLOAD, 1L);
  if (pipe.length >= 0) curl_easy_setopt(put, CURLOPT_INFILESIZE_LARGE, curl_off_t{pipe.length});
  curl_easy_setopt(put, CURLOPT_READFUNCTION, OnUploadRead);
  curl_easy_setopt(put, CURLOPT_READDATA, &pipe);
  curl_easy_setopt(put, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(put, CURLOPT_HEADERDATA, &pipe.put.head);
  curl_easy_setopt(put, CURLOPT_WRITEFUNCTION, DiscardAnswer);
  curl_easy_setopt(put, CURLOPT_WRITEDATA, &pipe);
  if (!t.attached.Add(put)) return Error::New("create upload request: cannot start transfer");
  return Error();
}

// Streams the body from the download into the upload until the transfers end or fail; returns
// why the copy was stopped short (cancelled or stalled), if it was.
Error Stream(Transfer& t) {
  Pipe& pipe = t.pipe;
  for (;;) {
    Perform(t.multi, pipe);
    if (!pipe.upload_err.ok()) return Error();
    if (pipe.put.done) {
      if (pipe.put.result != CURLE_OK || StatusCode(pipe.put.head.status_line) != 200) {
        return Error();
      }
      // The destination has its bytes; the source must end without sending more.
      if (pipe.get.done) return Error();
    }
    if (Error err = t.ctx.Err()) return err;
    if (t.watch.Stalled(pipe.Moved())) return t.Stalled();
    Wait(t.multi, kPollMillis);
  }
}

// Tells the copy's outcome from how the transfers ended and why they were stopped.
Error Finish(const Pipe& pipe, const Error& stopped) {
  if (pipe.put.done && pipe.put.result == CURLE_OK) {
    if (StatusCode(pipe.put.head.status_line) != 200) {
      return Error::Format("upload status: %s", StatusText(pipe.put.head.status_line));
    }
    if (!pipe.upload_err.ok()) return UploadFailed(pipe.upload_err);
    if (pipe.get.result != CURLE_OK) {
      return UploadFailed(Error::New(text::Cat("read source body: ", pipe.get.ErrorText())));
    }
    return Error();
  }
  if (!pipe.upload_err.ok()) return UploadFailed(pipe.upload_err);
  if (!stopped.ok()) return UploadFailed(stopped);
  return Error::New(text::Cat("upload: ", pipe.put.ErrorText()));
}

}  // namespace

Error StreamCopy(const Context& ctx, const std::string& get_url, const ByteRange* range,
                 const PresignedRequest& put_req, const ObjectSpec& obj, const CopyOptions& options,
                 CopySession* session, std::string* etag) {
  if (Error err = EnsureCurlGlobalInit()) return err.Wrap("download");
  if (Error err = ctx.Err()) return err.Wrap("download");
  Transfer t(ctx, options, session != nullptr ? session->handles()->multi.get() : nullptr);
  if (t.multi == nullptr) return Error::New("download: cannot create transfer handle");

  if (Error err = OpenSource(t, get_url, range)) return err;
  if (Error err = CheckSourceAnswer(t.pipe, obj, range)) return err;
  // From here on the transfer belongs to the upload, and the context can end it.
  if (Error err = DeclareLength(t, obj)) return err;
  if (Error err = ctx.Err()) return UploadFailed(err);
  if (Error err = StartUpload(t, put_req)) return err;
  const Error stopped = Stream(t);
  if (Error err = Finish(t.pipe, stopped)) return err;
  if (etag != nullptr) *etag = t.pipe.put.head.etag;
  return Error();
}

Error CopyObject(const Context& ctx, const PresignClient& src, std::string_view src_bucket,
                 const PresignClient& dst, std::string_view dst_bucket, const ObjectSpec& obj,
                 const CopyOptions& options, CopySession* session) {
  if (obj.size > 0 && obj.size >= options.multipart_threshold) {
    return CopyMultipart(ctx, src, src_bucket, dst, dst_bucket, obj, options, session);
  }
  Result<PresignedRequest> get_req = src.PresignGetObject(src_bucket, obj.key, kPresignExpiry);
  if (!get_req.ok()) return get_req.error().Wrap("presign get");
  Result<PresignedRequest> put_req =
      dst.PresignPutObject(dst_bucket, obj.key, obj.content_type, kPresignExpiry);
  if (!put_req.ok()) return put_req.error().Wrap("presign put");
  return StreamCopy(ctx, get_req->url, nullptr, *put_req, obj, options, session, nullptr);
}

}  // namespace sc::s3
