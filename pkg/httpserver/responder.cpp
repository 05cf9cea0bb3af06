/*
 * Turns a handler's reply into one HttpAnswer and passes it to the Deliver of the concrete
 * exchange. Send and SendFile both begin with Claim, so a call that fails to claim returns false
 * and changes nothing. After that, both go through Finish, which records the status and strips the
 * body for HEAD. File bodies travel as offset and length pieces beside an owned descriptor, and
 * are read only on delivery. HttpRecorder is an exchange that keeps the answer in memory, with
 * file pieces read in.
 */
#include "pkg/httpserver/responder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "absl/strings/str_cat.h"
#include "pkg/httpserver/file_answer.h"

namespace sc {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

bool StatusHasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

std::string NewBoundary() {
  // One generator per thread, so no lock is needed. Each character uses the low 4 bits of a draw,
  // giving 240 bits in all.
  thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 60; ++i) out.push_back(kHex[rng() & 0xF]);
  return out;
}

// Reads exactly `length` bytes at `offset`; false on an error or when the file is shorter.
bool ReadAt(int fd, uint64_t offset, uint64_t length, std::string& out) {
  // Appends to `out`: with 5 bytes there and a length of 3, the read fills indexes 5 to 7. A
  // failure cuts `out` back to 5.
  const size_t base = out.size();
  out.resize(base + length);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data() + base + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `length` bytes, for instance because it shrank after its
    // size was taken.
    if (n <= 0) {
      out.resize(base);
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

HttpAnswer TextAnswer(const FileAnswerPlan& plan) {
  HttpAnswer answer;
  answer.status = plan.status;
  answer.headers = plan.headers;
  // Taken from the plan, not from the joined text, so the two may differ.
  answer.content_length = plan.content_length;
  std::string text;
  for (const auto& piece : plan.body) text += piece.text;
  if (!text.empty()) answer.body.push_back({.text = std::move(text)});
  return answer;
}

}  // namespace

void HttpExchange::Finish(HttpAnswer answer) {
  status_.store(answer.status, std::memory_order_release);
  // content_length is left alone, so a HEAD answer still announces the size of the body it omits.
  // Assigning an empty UniqueFd closes the file.
  if (request_.method == "HEAD") {
    answer.body.clear();
    answer.file = UniqueFd();
  }
  Deliver(std::move(answer));
}

bool HttpExchange::Send(int status, std::string body) {
  if (!Claim()) return false;
  HttpAnswer answer;
  // A 1xx status is not accepted as a final answer: 101 becomes 500 with an empty body and a
  // content length of 0.
  if (status < 200 || status > 999) {
    status = 500;
    body.clear();
  }
  answer.status = status;
  // Claimed: nothing else reads them for this answer.
  answer.headers = std::move(headers_);
  // For 204 and 304 the given body is dropped and content_length stays unset.
  if (!StatusHasNoBody(status)) {
    answer.content_length = body.size();
    if (!body.empty()) answer.body.push_back({.text = std::move(body)});
  }
  Finish(std::move(answer));
  return true;
}

bool HttpExchange::SendFile(const std::string& path) {
  if (!Claim()) return false;
  // O_NONBLOCK keeps a FIFO from stalling the open; such files are refused below anyway. A link
  // is not followed (ELOOP, answered as not found): what is served is the file of that name.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat st {};
  int err = 0;
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    // Stands for everything that is not a regular file, a FIFO as well as a directory.
    err = EISDIR;
  }
  if (err != 0) {
    Finish(TextAnswer(PlanFileError(err, headers_)));
    // True even for an error answer, since the exchange has been claimed and answered.
    return true;
  }

  FileFacts facts;
  facts.name = path;
  facts.size = static_cast<uint64_t>(st.st_size);
  facts.modified = absl::TimeFromTimespec(st.st_mtim);
  const int fd = file.get();
  // Borrows the descriptor without owning it, so it must run before `file` is moved or closed. A
  // failed read sniffs an empty head.
  auto detect = [fd, size = facts.size] {
    std::string head;
    const uint64_t n = size < 512 ? size : 512;
    if (!ReadAt(fd, 0, n, head)) head.clear();
    return SniffContentType(head);
  };
  FileAnswerPlan plan =
      PlanFileAnswer(request_.method, request_.headers, headers_, facts, detect, NewBoundary());

  HttpAnswer answer;
  answer.status = plan.status;
  answer.headers = std::move(plan.headers);
  answer.content_length = plan.content_length;
  bool spans = false;
  for (auto& piece : plan.body) {
    if (piece.span) {
      // A piece with file_length 0 counts as text, so an empty span must not become one.
      if (piece.span->length == 0) continue;
      answer.body.push_back(
          {.text = {}, .file_offset = piece.span->start, .file_length = piece.span->length});
      spans = true;
    } else if (!piece.text.empty()) {
      answer.body.push_back({.text = std::move(piece.text)});
    }
  }
  // Without spans `file` stays here and is closed on return.
  if (spans) answer.file = std::move(file);
  Finish(std::move(answer));
  return true;
}

class HttpRecorder::Exchange : public HttpExchange {
 public:
  using HttpExchange::HttpExchange;

  HttpHeaders recorded_headers;
  std::string recorded_body;

 protected:
  void Deliver(HttpAnswer answer) override {
    recorded_headers = std::move(answer.headers);
    // As the client sees them: the block's fields are fields like the others.
    if (const HttpHeaders::Block* block = recorded_headers.block()) {
      recorded_headers.SetBlock(nullptr);
      for (const auto& f : block->fields()) recorded_headers.Add(f.name, f.value);
    }
    if (answer.content_length) {
      recorded_headers.Set("Content-Length", absl::StrCat(*answer.content_length));
    }
    for (const HttpAnswer::Piece& piece : answer.body) {
      if (piece.file_length == 0) {
        recorded_body += piece.text;
      } else if (!answer.file.valid() ||
                 !ReadAt(answer.file.get(), piece.file_offset, piece.file_length, recorded_body)) {
        recorded_body += "<file read failed>";
      }
    }
  }
};

HttpRecorder::HttpRecorder(HttpRequest request)
    : ex_(std::make_shared<Exchange>(std::move(request))) {}

HttpResponder HttpRecorder::responder() const { return HttpResponder(ex_); }
bool HttpRecorder::answered() const { return ex_->answered(); }
int HttpRecorder::status() const { return ex_->status(); }
// The reference points into the shared exchange, and is empty until Deliver has run.
const HttpHeaders& HttpRecorder::headers() const { return ex_->recorded_headers; }
const std::string& HttpRecorder::body() const { return ex_->recorded_body; }

}  // namespace sc
