// Browser mode without GLib: the same server on Boost.Beast over the Asio main loop. What it
// admits is decided by browser_policy.h, as for the libsoup server; this file only turns Beast's
// request into the policy's view and acts on the decision: serves the page's file, upgrades the
// WebSocket, writes a staged file to disk as it arrives, or refuses before any body is read.
//
// Everything here runs on the main thread, inside main_io_context().run().
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <list>
#include <optional>
#include <string_view>
#include <variant>

#include "shell/browser/browser_policy.h"
#include "shell/browser/browser_shell.h"
#include "shell/browser/page_auth.h"
#include "shell/browser/stage_area.h"
#include "sys/local_files.h"
#include "wire/asio_loop.h"
// After Boost's headers, which bring in the socket headers windows.h must follow.
#include "sys/win_text.h"

namespace quon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A staged file is written to disk in pieces of this size as they arrive.
constexpr std::size_t kStageChunkBytes = 64u << 10;

// A header's value, or its values joined by ", " when it came more than once (as the policy
// expects: such a header matches no single value it looks for).
std::optional<std::string> header_value(const http::request_header<>& req, std::string_view name) {
  std::optional<std::string> out;
  auto [first, last] = req.equal_range(beast::string_view(name.data(), name.size()));
  for (auto it = first; it != last; ++it) {
    if (out) {
      *out += ", ";
    } else {
      out.emplace();
    }
    out->append(it->value().data(), it->value().size());
  }
  return out;
}

struct Server;

// One open WebSocket: frames to the page wait in `outbox` and are written one at a time.
struct PageSocket : std::enable_shared_from_this<PageSocket> {
  websocket::stream<beast::tcp_stream> ws;
  Server& server;
  Bridge::ConnectionId id = 0;
  bool open = false;
  beast::flat_buffer in;
  // Each frame with whether it goes as a binary message (terminal output, Bridge::output_frame).
  std::deque<std::pair<std::string, bool>> outbox;
  // Bytes in `outbox`, and whether they are over the bound (see browser::kBacklogHigh).
  std::size_t queued = 0;
  bool backlogged = false;
  // Closed as misbehaving at the loop's next turn; nothing more is sent.
  bool closing = false;

  PageSocket(tcp::socket s, Server& srv) : ws(std::move(s)), server(srv) {}

  void send(std::string frame, bool binary = false);
  void write_next();
  void read_next();
  void close();
};

// One HTTP connection, until it becomes a WebSocket or closes.
struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
  beast::tcp_stream stream;
  Server& server;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> parser;

  // What happens to the connection once an answer is written.
  enum class Then { kReadNext, kClose, kDrain };

  // A dropped file on its way to disk: written piece by piece as it arrives, never held whole.
  struct StageWrite {
    // Absent for an empty file, which has no body to read.
    std::optional<http::request_parser<http::buffer_body>> parser;
    platform::UniqueHandle file;
    std::filesystem::path path;
    std::string batch_dir;
    std::string error;
    std::array<char, kStageChunkBytes> chunk;
    // The space it holds until its request ends (see StageArea::reserve).
    std::optional<StageArea::Reservation> space;
    // Set once the file is made here, cleared once it is whole on disk.
    bool partial = false;
    // A staged file is only ever whole: one that did not arrive or could not be written goes.
    ~StageWrite() {
      file.reset();
      if (partial) ::DeleteFileW(path.c_str());
    }
  };
  std::unique_ptr<StageWrite> staging;

  HttpConnection(tcp::socket s, Server& srv) : stream(std::move(s)), server(srv) {}

  void read_request() {
    parser.emplace();
    parser->header_limit(16 * 1024);
    // The parser would refuse a large Content-Length on its own before we see the request;
    // staging decides against the free space, and nothing else reads a body. (No limit is
    // "none", which Boost 1.74 compares as below every length.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return;  // closed or malformed: nothing to answer
                              self->headers_read();
                            });
  }

  void headers_read();

  void respond(http::response<http::string_body> res, Then then) {
    res.set(http::field::server, "quon-ssh");
    res.keep_alive(then == Then::kReadNext);
    if (!res.has_content_length()) res.prepare_payload();
    auto owned = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream, *owned,
                      [self = shared_from_this(), owned, then](beast::error_code ec, std::size_t) {
                        beast::error_code ignored;
                        if (!ec && then == Then::kReadNext) return self->read_request();
                        if (!ec && then == Then::kDrain) {
                          self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          self->stream.expires_after(browser::kDrainTime);
                          return self->drain(0);
                        }
                        self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }

  void respond_status(http::status status, Then then) {
    http::response<http::string_body> res{status, 11};
    if (status != http::status::no_content) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = std::string(http::obsolete_reason(status));
    }
    respond(std::move(res), then);
  }

  void respond_status(http::status status, bool keep_alive) {
    respond_status(status, keep_alive ? Then::kReadNext : Then::kClose);
  }

  // Refuses the request whose headers were just read; its body, if any, is never taken.
  void refuse(http::status status) {
    if (!parser->is_done()) return respond_status(status, Then::kDrain);
    respond_status(status, parser->keep_alive());
  }

  void drain(std::size_t dropped) {
    auto scratch = std::make_shared<std::array<char, 16384>>();
    stream.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch, dropped](
                                                       beast::error_code ec, std::size_t n) {
      if (ec || dropped + n >= browser::kDrainLimit) {
        beast::error_code ignored;
        self->stream.socket().close(ignored);
        return;
      }
      self->drain(dropped + n);
    });
  }

  void serve(const http::request<http::empty_body>& req, const browser::Asset& asset);
  void upgrade(const http::request<http::empty_body>& req, browser::Ipc ipc);
  void stage(const browser::Stage& file);
  void read_staged_body();
  void staged_body_read();
  void finish_stage(bool keep_alive);
};

struct Server {
  Bridge& bridge;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string token;
  std::list<std::shared_ptr<PageSocket>> pages;
  // Files dropped on the page arrive as bytes, not paths: they are staged in an owner-only
  // folder of this launch's own and handed to the usual upload by path. Removed at exit.
  std::unique_ptr<StageArea> stage;

  Server(Bridge& b) : bridge(b), acceptor(main_io_context()) {}

  // Set once the port is known.
  browser::PolicyConfig policy;

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<HttpConnection>(std::move(s), *this)->read_request();
      }
      accept_next();
    });
  }

  void deliver(std::vector<PageFrame>& frames) {
    for (auto& page : pages) {
      if (!page->open) continue;
      for (const auto& f : frames) {
        if (f.to != OutputFlow::kEveryPage && f.to != page->id) continue;
        page->send(f.text, f.binary);
      }
    }
  }
};

void PageSocket::send(std::string frame, bool binary) {
  if (!open || closing) return;
  // The bound that counts is what waits before this frame: a single large answer to a page that
  // reads is no misbehaviour. Closed from the loop, not here: the shell may be going through
  // its sockets.
  if (queued >= browser::kBacklogLimit) {
    std::fprintf(stderr, "[browser] page connection closed: it leaves its socket unread\n");
    closing = true;
    asio::post(main_io_context(), [self = shared_from_this()] { self->close(); });
    return;
  }
  queued += frame.size();
  outbox.emplace_back(std::move(frame), binary);
  if (!backlogged && queued >= browser::kBacklogHigh) {
    backlogged = true;
    server.bridge.set_backlogged(id, true);
  }
  if (outbox.size() == 1) write_next();
}

void PageSocket::write_next() {
  ws.binary(outbox.front().second);
  ws.async_write(asio::buffer(outbox.front().first),
                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                   if (ec || !self->open) return self->close();
                   self->queued -= self->outbox.front().first.size();
                   self->outbox.pop_front();
                   if (self->backlogged && self->queued <= browser::kBacklogLow) {
                     self->backlogged = false;
                     if (self->open) self->server.bridge.set_backlogged(self->id, false);
                   }
                   if (!self->outbox.empty() && self->open) self->write_next();
                 });
}

void PageSocket::read_next() {
  ws.async_read(in, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    if (self->ws.got_text()) {
      const std::string text = beast::buffers_to_string(self->in.data());
      std::weak_ptr<PageSocket> weak = self;
      self->server.bridge.handle_frame(text, self->id, [weak](std::string frame) {
        if (auto p = weak.lock()) p->send(std::move(frame));
      });
    }
    self->in.consume(self->in.size());
    self->read_next();
  });
}

void PageSocket::close() {
  if (!open) return;
  open = false;
  // The frame being written stays until its write has ended: the write still reads it.
  if (outbox.size() > 1) outbox.resize(1);
  auto& pages = server.pages;
  for (auto it = pages.begin(); it != pages.end(); ++it) {
    if (it->get() == this) {
      auto keep = *it;
      pages.erase(it);
      // Its account goes with it; its page's terminals wait for the page to come back.
      server.bridge.page_disconnected(id);
      beast::error_code ignored;
      ws.next_layer().socket().close(ignored);
      return;
    }
  }
}

void HttpConnection::headers_read() {
  const auto& req = parser->get();
  const std::string target(req.target());
  const std::string method(req.method_string());
  const auto host = header_value(req, "Host");
  const auto origin = header_value(req, "Origin");
  const auto token = header_value(req, "X-Quon-Token");
  const auto upgrade_header = header_value(req, "Upgrade");
  const auto connection = header_value(req, "Connection");
  const auto parts = browser::split_target(target);
  browser::RequestView view;
  view.method = method;
  view.path = parts.path;
  view.query = parts.query;
  view.host = host;
  view.origin = origin;
  view.token_header = token;
  view.upgrade = upgrade_header;
  view.connection = connection;
  if (auto n = parser->content_length()) view.content_length = *n;
  view.chunked = parser->chunked();
  browser::Decision d = browser::admit(view, server.policy);
  if (auto* file = std::get_if<browser::Stage>(&d.route)) return stage(*file);
  if (auto* u = std::get_if<browser::Unstage>(&d.route)) {
    std::error_code ec;
    std::filesystem::remove_all(fs_path(server.stage->root() + "\\" + u->batch), ec);
    return respond_status(http::status::no_content, parser->keep_alive());
  }
  if (auto* ipc = std::get_if<browser::Ipc>(&d.route)) return upgrade(parser->release(), *ipc);
  if (auto* asset = std::get_if<browser::Asset>(&d.route)) return serve(parser->release(), *asset);
  refuse(static_cast<http::status>(d.status));
}

// Opens the file the admitted body goes into. What staging has room for was asked just now, on
// this same thread, so the space is there to hold unless the disk filled meanwhile.
void HttpConnection::stage(const browser::Stage& s) {
  auto space = server.stage->reserve(s.size);
  if (!space) return refuse(http::status::payload_too_large);
  const std::uint64_t size = s.size;
  const std::string batch_dir = server.stage->root() + "\\" + s.batch;
  const std::filesystem::path path = fs_path(batch_dir) / fs_path(s.relative);
  // The folders inherit the launch folder's owner-only access list.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  platform::UniqueHandle file;
  if (!ec) {
    file = platform::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  if (ec || !file.valid()) return refuse(http::status::conflict);

  auto w = std::make_unique<StageWrite>();
  w->space = std::move(space);
  w->file = std::move(file);
  w->partial = true;
  w->path = path;
  w->batch_dir = batch_dir;
  staging = std::move(w);
  if (parser->is_done()) return finish_stage(parser->keep_alive());
  staging->parser.emplace(std::move(*parser));
  staging->parser->body_limit(size);
  read_staged_body();
}

void HttpConnection::read_staged_body() {
  auto& body = staging->parser->get().body();
  body.data = staging->chunk.data();
  body.size = staging->chunk.size();
  http::async_read(stream, buffer, *staging->parser,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec == http::error::need_buffer) ec = {};
                     // Cut off before the end: no answer, and the part that came goes.
                     if (ec) {
                       self->staging.reset();
                       return;
                     }
                     self->staged_body_read();
                   });
}

void HttpConnection::staged_body_read() {
  StageWrite& w = *staging;
  const std::size_t got = w.chunk.size() - w.parser->get().body().size;
  // After a failed write the rest is still read, so that the answer reaches the page.
  const char* data = w.chunk.data();
  for (std::size_t left = got; left > 0 && w.error.empty();) {
    DWORD n = 0;
    if (!::WriteFile(w.file.get(), data, static_cast<DWORD>(left), &n, nullptr) || n == 0) {
      w.error = platform::last_win32_error().display();
      break;
    }
    data += n;
    left -= n;
  }
  if (!w.parser->is_done()) return read_staged_body();
  finish_stage(w.parser->keep_alive());
}

// The body is on disk: answer where the batch lives.
void HttpConnection::finish_stage(bool keep) {
  StageWrite& w = *staging;
  // A close can be the first to report a failed write.
  if (w.error.empty() && !::CloseHandle(w.file.release())) {
    w.error = platform::last_win32_error().display();
  }
  if (w.error.empty()) w.partial = false;
  if (!w.error.empty()) {
    http::response<http::string_body> res{http::status::internal_server_error, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = w.error;
    staging.reset();
    return respond(std::move(res), keep ? Then::kReadNext : Then::kClose);
  }
  Json answer = Json::object();
  answer["root"] = w.batch_dir;
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = answer.dump();
  staging.reset();
  respond(std::move(res), keep ? Then::kReadNext : Then::kClose);
}

void HttpConnection::upgrade(const http::request<http::empty_body>& req, browser::Ipc ipc) {
  auto page = std::make_shared<PageSocket>(stream.release_socket(), server);
  page->ws.read_message_max(browser::kMaxFrameBytes);
  page->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "quon-ssh"); }));
  std::optional<std::string> hello;
  if (ipc.nonce) {
    if (auto proof = backend_proof(server.token, *ipc.nonce)) hello = hello_frame(*proof);
  }
  Server& srv = server;
  const std::string page_id = std::move(ipc.page);
  page->ws.async_accept(req, [page, &srv, hello, page_id](beast::error_code ec) {
    if (ec) return;
    page->open = true;
    // The proof comes first, before any other frame.
    if (hello) page->send(*hello);
    // A connection has an account of its own; what an earlier connection of the same page was
    // sent and never acknowledged goes again on this one.
    page->id = srv.bridge.page_connected(page_id);
    srv.pages.push_back(page);
    page->read_next();
  });
}

void HttpConnection::serve(const http::request<http::empty_body>& req,
                           const browser::Asset& asset) {
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, std::string(asset.file.mime));
  for (const auto& h : browser::asset_headers(asset.path)) {
    res.set(beast::string_view(h.name.data(), h.name.size()),
            beast::string_view(h.value.data(), h.value.size()));
  }
  if (req.method() == http::verb::get) {
    res.body() = std::string(asset.file.bytes);
  } else {
    // HEAD: the length a GET would be sent, and no body.
    res.content_length(asset.file.bytes.size());
  }
  respond(std::move(res), req.keep_alive() ? Then::kReadNext : Then::kClose);
}

}  // namespace

struct BrowserShell::Impl {
  Server server;
  MainLoopQueue& queue;
  Impl(Bridge& b, MainLoopQueue& q) : server(b), queue(q) {}
  ~Impl() {
    beast::error_code ignored;
    server.acceptor.close(ignored);
    for (auto& page : server.pages) {
      page->open = false;
      page->ws.next_layer().socket().close(ignored);
    }
    server.pages.clear();
    server.stage.reset();
  }
};

BrowserShell::BrowserShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrowserShell::~BrowserShell() = default;

std::uint16_t BrowserShell::port() const {
  return impl_->server.port;
}

std::string BrowserShell::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server.port) +
         "/?token=" + impl_->server.token;
}

Result<std::unique_ptr<BrowserShell>, std::string> BrowserShell::start(
    std::uint16_t port, Bridge& bridge, MainLoopQueue& queue, const std::string& data_folder) {
  auto impl = std::make_unique<Impl>(bridge, queue);
  Server& server = impl->server;
  server.token = make_token();
  auto stage = StageArea::open(fs_path(data_folder),
                               StageArea::free_cap_from(std::getenv("QUON_STAGE_FREE_BYTES")));
  if (!stage.ok()) return fail(stage.error());
  server.stage = std::move(stage.value());
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  server.acceptor.open(at.protocol(), ec);
  // Exclusive: on Windows another program could otherwise bind the same port beside us.
  if (!ec) {
    server.acceptor.set_option(
        asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
  }
  if (!ec) server.acceptor.bind(at, ec);
  if (!ec) server.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message() +
                " (another instance may be running; choose another port with --port N, or "
                "--port 0 for any free port)");
  }
  server.port = server.acceptor.local_endpoint().port();
  server.policy = browser::make_policy_config(
      server.port, server.token, [raw = &server] { return raw->stage->max_file_bytes(); });
  server.accept_next();
  Server* raw = &server;
  queue.set_event_delivery([raw](std::vector<PageFrame>& frames) { raw->deliver(frames); });
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(impl)));
}

}  // namespace quon
