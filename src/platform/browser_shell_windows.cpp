// Browser mode without GLib: the same server on Boost.Beast over the Asio main loop. The rules
// are those of browser_shell.h: the page and its files are served to anyone who names our
// address in Host; everything that acts (the WebSocket) needs the launch token or the page's
// request key, a browser's Origin must be ours, and no request carries a body.
//
// Everything here runs on the main thread, inside main_io_context().run().
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <list>
#include <map>

#include "platform/asio_loop.h"
#include "platform/browser_shell.h"
#include "platform/embedded_assets.h"
#include "platform/page_auth.h"

namespace quon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Pasted text and whole files can come over the socket; a frame larger than this closes it.
constexpr std::size_t kMaxFrameBytes = 64u << 20;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The query's parameters, percent-decoded; a repeated name keeps its first value.
std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        r += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                 hex_value(s[i + 2]) >= 0) {
        r += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
        i += 2;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = part.find('=');
    std::string name = decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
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
  std::deque<std::string> outbox;

  PageSocket(tcp::socket s, Server& srv) : ws(std::move(s)), server(srv) {}

  void send(std::string frame) {
    if (!open) return;
    outbox.push_back(std::move(frame));
    if (outbox.size() == 1) write_next();
  }

  void write_next() {
    ws.text(true);
    ws.async_write(asio::buffer(outbox.front()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) return self->close();
                     self->outbox.pop_front();
                     if (!self->outbox.empty() && self->open) self->write_next();
                   });
  }

  void read_next();
  void close();
};

// One HTTP connection, until it becomes a WebSocket or closes.
struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
  beast::tcp_stream stream;
  Server& server;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> parser;

  HttpConnection(tcp::socket s, Server& srv) : stream(std::move(s)), server(srv) {}

  void read_request() {
    parser.emplace();
    // No request here takes a body: one that announces any is refused before it is read.
    parser->body_limit(0);
    parser->header_limit(16 * 1024);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit) {
                         return self->respond_status(http::status::payload_too_large, false);
                       }
                       if (ec) return;  // closed or malformed: nothing to answer
                       self->handle(self->parser->release());
                     });
  }

  void respond(http::response<http::string_body> res, bool keep_alive) {
    res.set(http::field::server, "quon-ssh");
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto owned = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(
        stream, *owned,
        [self = shared_from_this(), owned, keep_alive](beast::error_code ec, std::size_t) {
          if (ec || !keep_alive) {
            beast::error_code ignored;
            self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
          }
          self->read_request();
        });
  }

  void respond_status(http::status status, bool keep_alive) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(http::obsolete_reason(status));
    respond(std::move(res), keep_alive);
  }

  void handle(http::request<http::empty_body> req);
};

struct Server {
  Bridge& bridge;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string token;
  std::list<std::shared_ptr<PageSocket>> pages;

  Server(Bridge& b) : bridge(b), acceptor(main_io_context()) {}

  bool host_ok(std::string_view host) const {
    const std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  // An Origin, when there is one, must be ours: browsers send one with every WebSocket upgrade,
  // scripts that drive the wire protocol send none and are admitted by the token alone.
  bool origin_ok(const http::request<http::empty_body>& req) const {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return true;
    const std::string p = std::to_string(port);
    return it->value() == "http://127.0.0.1:" + p || it->value() == "http://localhost:" + p;
  }

  // The launch token or the page's request key, from the query (a WebSocket cannot send
  // headers) or the X-Quon-Token header; never a cookie.
  bool token_ok(const http::request<http::empty_body>& req,
                const std::map<std::string, std::string>& query) const {
    if (auto it = query.find("token"); it != query.end())
      return credential_matches(it->second, token);
    auto h = req.find("X-Quon-Token");
    return h != req.end() && credential_matches(std::string(h->value()), token);
  }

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
        page->send(f.text);
      }
    }
  }
};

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
  outbox.clear();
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

void HttpConnection::handle(http::request<http::empty_body> req) {
  const std::string target(req.target());
  const std::size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const auto query = query_params(q == std::string::npos ? std::string_view()
                                                         : std::string_view(target).substr(q + 1));
  const bool keep = req.keep_alive();
  const auto host = req[http::field::host];
  if (!server.host_ok(std::string_view(host.data(), host.size())))
    return respond_status(http::status::forbidden, keep);

  if (path == "/ipc") {
    if (!server.origin_ok(req)) return respond_status(http::status::forbidden, keep);
    if (!server.token_ok(req, query)) return respond_status(http::status::unauthorized, keep);
    const auto nonce = query.find("nonce");
    if (nonce != query.end() && !valid_nonce(nonce->second))
      return respond_status(http::status::bad_request, keep);
    if (!websocket::is_upgrade(req)) return respond_status(http::status::bad_request, keep);
    auto page = std::make_shared<PageSocket>(stream.release_socket(), server);
    page->ws.read_message_max(kMaxFrameBytes);
    page->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "quon-ssh"); }));
    std::optional<std::string> hello;
    if (nonce != query.end()) {
      if (auto proof = backend_proof(server.token, nonce->second)) hello = hello_frame(*proof);
    }
    const auto page_id = query.count("page") ? query.at("page") : std::string();
    Server& srv = server;
    page->ws.async_accept(req, [page, &srv, hello, page_id](beast::error_code ec) {
      if (ec) return;
      page->open = true;
      // The proof comes first, before any other frame.
      if (hello) page->send(*hello);
      // A connection has an account of its own, starting from nothing.
      page->id = srv.bridge.page_connected(page_id);
      srv.pages.push_back(page);
      page->read_next();
    });
    return;
  }
  if (path == "/stage") {
    // Dropped files are staged by the GLib form only so far.
    if (!server.token_ok(req, query)) return respond_status(http::status::unauthorized, keep);
    return respond_status(http::status::not_implemented, keep);
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return respond_status(http::status::method_not_allowed, keep);
  // The page and its files hold no secret: served without the token, so that a reload of a tab
  // whose address no longer shows it still loads.
  const std::string asset_path = path == "/" ? "/index.html" : path;
  auto asset = find_embedded_asset(asset_path);
  if (!asset) return respond_status(http::status::not_found, keep);
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, std::string(asset->mime));
  // The token is in the page's address: never hand it on in a Referer.
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set(http::field::cache_control,
          asset_path == "/index.html" ? "no-store" : "max-age=31536000, immutable");
  if (req.method() == http::verb::get) res.body() = std::string(asset->bytes);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  respond(std::move(res), keep);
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
    std::uint16_t port, Bridge& bridge, MainLoopQueue& queue, const std::string& /*data_folder*/) {
  auto impl = std::make_unique<Impl>(bridge, queue);
  Server& server = impl->server;
  server.token = make_token();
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
  server.accept_next();
  Server* raw = &server;
  queue.set_event_delivery([raw](std::vector<PageFrame>& frames) { raw->deliver(frames); });
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(impl)));
}

}  // namespace quon
