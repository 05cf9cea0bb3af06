// One client connection of HttpServer, private to the server's sources. Its state lives on a
// strand of the network thread that owns the socket; every member runs there unless it says
// otherwise. The class is one object with its work split by concern over several sources:
//
//   connection.cpp           start, socket options, closing and teardown
//   request_reader.cpp       reading, the parser's callbacks, the limits of a request's head and
//                            body, the head hook and "100 Continue"
//   answer_queue.cpp         the answers in request order, handing requests to the handlers in
//                            their turn, and writing (send and sendfile)
//   connection_deadlines.cpp the one timer that stands for every limit, and the lingering close
//
// Calls between them are plain member calls, so no request pays an indirect call for the split.
#pragma once

#include <http_parser.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "pkg/context/context.h"
#include "pkg/httpserver/http_message.h"
#include "pkg/httpserver/http_server.h"
#include "pkg/httpserver/responder.h"

namespace sc::httpserver::internal {

using SteadyClock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;

// Requests of one connection that may be read ahead of their answers. Reading goes on while a
// request is handled, so that a client's disconnect is noticed; this bounds what it buffers.
constexpr size_t kMaxPipelined = 8;
// The read buffer that each network thread shares among its connections.
constexpr size_t kReadBufferBytes = size_t{16} * 1024;

// The deadline `d` after `from`; none for an infinite `d`.
std::optional<SteadyClock::time_point> DeadlineAfter(SteadyClock::time_point from,
                                                     absl::Duration d);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `read_buf` (kReadBufferBytes) belongs to the network thread that runs the socket's
  // io_context, and outlives the connection's handlers.
  // `client` is the address whose per-client count the connection holds; empty: none.
  Connection(HttpServer::Core* core, Socket socket, uint64_t id, bool counted, std::string client,
             char* read_buf);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Strand& strand() const { return strand_; }

  // With a `refusal` status (a connection beyond the served ones: 503; beyond its client's:
  // 429) the connection is answered that and closed; 0 serves it.
  void Start(int refusal);

  // The answer to request `seq` has come.
  void OnAnswer(uint64_t seq, HttpAnswer answer);

  // Only while no network thread runs (server teardown): closes the socket and gives back the
  // cancel functions of the requests still unanswered.
  std::vector<Context::CancelFunc> Teardown();

 private:
  // One request in the order of answers.
  struct Slot {
    uint64_t seq = 0;
    bool interim = false;                // a "100 Continue" is due before anything else of it
    bool safe = true;                    // only reads: may be handled beside the other requests
    std::optional<HttpRequest> request;  // complete, waiting for its turn to be handled
    bool dispatched = false;             // handed to the handler: counts as in flight
    bool answered = false;
    bool keep_alive = false;
    bool http10 = false;
    bool close_after = false;  // the connection closes once this answer is written
    std::string head;
    HttpAnswer answer;
    Context::CancelFunc cancel;
  };

  // What goes out for the answer being written.
  struct Chunk {
    std::string text;
    uint64_t file_offset = 0;
    uint64_t file_length = 0;  // not 0: a span of out_file_ instead of text
    uint64_t done = 0;
  };

  // connection.cpp
  void SetKeepalive();
  void Abort();
  void Release();

  // request_reader.cpp: http_parser's callbacks, through parser->data.
  static const http_parser_settings& Settings();
  static Connection* Self(http_parser* p) { return static_cast<Connection*>(p->data); }
  int OnMessageBegin();
  int OnUrl(const char* at, size_t n);
  int OnHeaderField(const char* at, size_t n);
  int OnHeaderValue(const char* at, size_t n);
  int OnHeadersComplete();
  int OnBody(const char* at, size_t n);
  int OnMessageComplete();
  // request_reader.cpp: the rest of reading.
  HttpRequest RequestHead();
  bool ScreenHead();
  int Reject(int status);
  void ReadMore();
  void OnReadable(const asio::error_code& wait_ec);
  void OnRead(const asio::error_code& ec, size_t n);
  void Parse();
  void Refuse(int status);
  void PeerFinished();

  // answer_queue.cpp
  void DispatchReady();
  void Pump();
  void WriteSome();
  void Written();
  void DropPending();
  void EndIfDone();

  // connection_deadlines.cpp
  std::optional<SteadyClock::time_point> Deadline(SteadyClock::time_point now);
  void Rearm();
  void Arm(SteadyClock::time_point at);
  void OnTimer();
  void Linger();

  HttpServer::Core* const core_;  // outlives every connection
  const HttpServerOptions& opts_;
  Socket socket_;
  Strand strand_;
  asio::steady_timer timer_;
  const uint64_t id_;
  const bool counted_;
  const std::string client_;
  std::string remote_;

  http_parser parser_{};
  char* const read_buf_;  // the network thread's; its bytes are taken out as soon as read
  std::string in_;        // received, not yet parsed (held back while the pipeline is full)
  size_t in_pos_ = 0;     // parsed up to here

  // The request being read.
  bool first_message_ = true;
  bool in_message_ = false;
  bool headers_done_ = false;
  int reject_status_ = 0;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool last_was_value_ = true;
  size_t head_bytes_ = 0;
  HttpHeaders headers_;
  HttpRequest head_;  // once the head is complete: the request without its body
  std::string body_;

  std::deque<Slot> pending_;  // in request order
  uint64_t next_seq_ = 1;

  std::vector<Chunk> out_;
  size_t out_i_ = 0;
  UniqueFd out_file_;
  bool writing_ = false;
  bool writing_interim_ = false;

  bool reading_ = false;
  // Set while nothing is read: a full pipeline, or a client that has finished sending.
  std::shared_ptr<Connection> self_while_unread_;
  bool input_closed_ = false;   // what still arrives is read only to be discarded
  bool peer_finished_ = false;  // the client's FIN has come: nothing more arrives
  bool lingering_ = false;
  bool closed_ = false;
  bool released_ = false;

  std::optional<SteadyClock::time_point> header_deadline_;
  std::optional<SteadyClock::time_point> idle_since_;
  std::optional<SteadyClock::time_point> body_since_;  // last progress of the body being read
  SteadyClock::time_point write_since_;                // last progress of the answer being written
  SteadyClock::time_point linger_deadline_;
  std::optional<SteadyClock::time_point> armed_;
  uint64_t timer_gen_ = 0;
};

}  // namespace sc::httpserver::internal
