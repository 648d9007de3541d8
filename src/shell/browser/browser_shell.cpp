#include "shell/browser/browser_shell.h"

#include <libsoup/soup.h>

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <optional>
#include <variant>

#include "core/file_handles.h"
#include "shell/browser/browser_policy.h"
#include "shell/browser/early_refusal.h"
#include "shell/browser/page_auth.h"
#include "shell/browser/stage_area.h"

namespace quon {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// How often a backlogged connection is looked at (see browser::kBacklogHigh): libsoup says nothing
// when its queue drains.
constexpr guint kBacklogPollMs = 10;

// What the page's TCP has acknowledged on the socket so far; none when the kernel does not say.
std::optional<std::uint64_t> bytes_acked(GSocket* socket) {
  if (!socket || g_socket_is_closed(socket)) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

// A server's WebSocket frame: its payload and a header of 2, 4 or 10 bytes (no mask).
std::uint64_t frame_bytes(std::size_t payload) {
  return payload + (payload < 126 ? 2 : payload <= 0xFFFF ? 4 : 10);
}

// One open WebSocket. Replies hold it by shared pointer; `open` turns false when it closes.
//
// libsoup queues without limit what the socket does not take at once, and tells neither how much
// waits nor when it has gone. What waits on this side (in libsoup's queue and the kernel's send
// buffer) is what was handed to libsoup less what the page's TCP has acknowledged, which the
// kernel counts.
struct PageConnection {
  GRef<SoupWebsocketConnection> ws;
  GRef<GSocket> socket;
  Bridge::ConnectionId id = 0;
  bool open = true;
  gulong message_handler = 0;
  gulong closed_handler = 0;
  // Bytes of frames handed to libsoup, and of them what the page's TCP had acknowledged when we
  // last asked the kernel (both counted from the connection's start).
  std::uint64_t handed = 0;
  std::uint64_t acked_at_start = 0;
  std::uint64_t acked = 0;
  bool backlogged = false;
  guint backlog_timer = 0;

  // What waits on this side now; 0 when the kernel cannot tell.
  std::uint64_t waiting() {
    if (auto a = bytes_acked(socket.get()); a && *a >= acked_at_start) {
      acked = std::max(acked, *a - acked_at_start);
    }
    return waiting_at_most();
  }
  // What waits at most, by what the kernel said last: an acknowledgement is never taken back.
  std::uint64_t waiting_at_most() const { return handed > acked ? handed - acked : 0; }

  ~PageConnection() {
    if (backlog_timer) g_source_remove(backlog_timer);
  }
};

}  // namespace

struct BrowserShell::Impl {
  Bridge& bridge;
  MainLoopQueue& queue;
  GRef<SoupServer> server;
  std::uint16_t port = 0;
  std::string token;
  std::list<std::shared_ptr<PageConnection>> pages;
  // Files dropped on the page arrive as bytes, not paths: they are staged in an owner-only
  // folder of this launch's own and handed to the usual upload by path. Removed at exit.
  std::unique_ptr<StageArea> stage;
  // Set once the port is known.
  browser::PolicyConfig policy;

  Impl(Bridge& b, MainLoopQueue& q) : bridge(b), queue(q) {}

  // The request as the policy reads it, pointing into `msg`'s headers and address. A header sent
  // more than once comes as its values joined, as the policy expects.
  static browser::RequestView view_of(SoupServerMessage* msg) {
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    auto header = [h](const char* name) -> std::optional<std::string_view> {
      const char* v = soup_message_headers_get_list(h, name);
      return v ? std::optional<std::string_view>(v) : std::nullopt;
    };
    browser::RequestView v;
    v.method = soup_server_message_get_method(msg);
    GUri* uri = soup_server_message_get_uri(msg);
    const char* path = uri ? g_uri_get_path(uri) : nullptr;
    const char* query = uri ? g_uri_get_query(uri) : nullptr;
    v.path = path ? path : "";
    v.query = query ? query : "";
    v.host = header("Host");
    v.origin = header("Origin");
    v.token_header = header("X-Quon-Token");
    v.upgrade = header("Upgrade");
    v.connection = header("Connection");
    switch (soup_message_headers_get_encoding(h)) {
      case SOUP_ENCODING_NONE:
        break;
      case SOUP_ENCODING_CONTENT_LENGTH: {
        const goffset n = soup_message_headers_get_content_length(h);
        // libsoup reads a negative length as itself: beyond any limit.
        v.content_length = n < 0 ? UINT64_MAX : static_cast<std::uint64_t>(n);
        break;
      }
      default:
        v.chunked = true;
        break;
    }
    return v;
  }

  // What the policy decided for `msg`, kept with it from its headers to its WebSocket.
  browser::Decision& decision_of(SoupServerMessage* msg) {
    if (auto* d = static_cast<browser::Decision*>(g_object_get_data(G_OBJECT(msg), kDecision))) {
      return *d;
    }
    auto* d = new browser::Decision(browser::admit(view_of(msg), policy));
    g_object_set_data_full(G_OBJECT(msg), kDecision, d,
                           [](gpointer p) { delete static_cast<browser::Decision*>(p); });
    return *d;
  }
  static constexpr const char* kDecision = "quon-decision";

  // Early handler of every path: after the headers, before the body. A refused request with a
  // body is answered at once, its body never read; a staged file gets the file its body goes into.
  void headers_read(SoupServerMessage* msg) {
    const browser::RequestView view = view_of(msg);
    browser::Decision& d = decision_of(msg);
    if (d.refused() && browser::announces_body(view)) return refuse_before_body(msg, d.status);
    if (auto* s = std::get_if<browser::Stage>(&d.route)) stage_begin(msg, *s);
  }

  // Normal handler of every path: the body, if any, is in. On /ipc a status set here refuses the
  // upgrade; with none libsoup goes on with the handshake.
  void request_read(SoupServerMessage* msg) {
    browser::Decision& d = decision_of(msg);
    if (auto* a = std::get_if<browser::Asset>(&d.route)) return serve_asset(msg, *a);
    if (std::holds_alternative<browser::Stage>(d.route)) return stage_end(msg);
    if (auto* u = std::get_if<browser::Unstage>(&d.route)) {
      std::error_code ec;
      std::filesystem::remove_all(stage->root() + "/" + u->batch, ec);
    }
    if (!std::holds_alternative<browser::Ipc>(d.route)) {
      soup_server_message_set_status(msg, static_cast<guint>(d.status), nullptr);
    }
  }

  void serve_asset(SoupServerMessage* msg, const browser::Asset& asset) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    for (const auto& header : browser::asset_headers(asset.path)) {
      soup_message_headers_append(h, std::string(header.name).c_str(),
                                  std::string(header.value).c_str());
    }
    const std::string mime(asset.file.mime);
    soup_server_message_set_response(msg, mime.c_str(), SOUP_MEMORY_STATIC, asset.file.bytes.data(),
                                     asset.file.bytes.size());
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }

  // One dropped file on its way to disk: written chunk by chunk as it arrives, never held whole.
  // Goes with its request: libsoup drops the request of a connection that closed before the body
  // was all there, and the normal handler never sees it.
  struct StageWrite {
    explicit StageWrite(StageArea::Reservation s) : space(std::move(s)) {}
    // A staged file is only ever whole: one that did not arrive or could not be written goes.
    ~StageWrite() {
      fd.reset();
      if (partial) ::unlink(path.c_str());
    }
    // Held until the file is whole on disk, where the disk's own free space counts it.
    std::optional<StageArea::Reservation> space;
    UniqueFd fd;
    std::string path;
    std::string batch_dir;
    // Set once the file is made here, cleared once it is whole on disk.
    bool partial = false;
    bool failed = false;
    std::string error;
  };

  // Opens the file the admitted body goes into. What staging has room for was asked just now,
  // on this same thread, so the space is there to hold unless the disk filled meanwhile.
  void stage_begin(SoupServerMessage* msg, const browser::Stage& s) {
    auto space = stage->reserve(s.size);
    if (!space) return refuse_before_body(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
    const std::string& stage_root = stage->root();
    auto w = std::make_unique<StageWrite>(std::move(*space));
    w->batch_dir = stage_root + "/" + s.batch;
    std::filesystem::path file = std::filesystem::path(w->batch_dir) / s.relative;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    for (auto p = file.parent_path(); !ec && p.string().size() > stage_root.size();
         p = p.parent_path()) {
      ::chmod(p.c_str(), 0700);
    }
    w->fd =
        UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (ec || !w->fd) return refuse_before_body(msg, SOUP_STATUS_CONFLICT);
    w->path = file.string();
    w->partial = true;
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    g_signal_connect(
        msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, gpointer) {
          auto* w = static_cast<StageWrite*>(g_object_get_data(G_OBJECT(m), "quon-stage"));
          if (!w || w->failed) return;
          gsize len = 0;
          auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &len));
          while (len > 0) {
            ssize_t n = ::write(w->fd.get(), data, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
              w->failed = true;
              w->error = os_error_text(errno);
              return;
            }
            data += n;
            len -= static_cast<gsize>(n);
          }
        }),
        nullptr);
    g_object_set_data_full(G_OBJECT(msg), "quon-stage", w.release(),
                           [](gpointer p) { delete static_cast<StageWrite*>(p); });
  }

  // The body is on disk; answer where the batch lives.
  void stage_end(SoupServerMessage* msg) {
    auto* w = static_cast<StageWrite*>(g_object_get_data(G_OBJECT(msg), "quon-stage"));
    if (!w || w->failed || w->fd.close() != 0) {
      // The request, and with it the file, goes once the answer is out.
      std::string text = w && !w->error.empty() ? w->error : "staging failed";
      soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
      soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                       text.data(), text.size());
      return;
    }
    w->partial = false;
    w->space.reset();
    Json answer = Json::object();
    answer["root"] = w->batch_dir;
    std::string body = answer.dump();
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }

  // The first frame on a page's socket, before any other: the proof that we hold the token, for
  // the nonce the page sent with the upgrade. A script without a nonce gets none.
  void greet(SoupWebsocketConnection* ws, const browser::Ipc& ipc) {
    if (auto proof = ipc.nonce ? backend_proof(token, *ipc.nonce) : std::nullopt) {
      soup_websocket_connection_send_text(ws, hello_frame(*proof).c_str());
    }
  }

  // Every frame to a page goes here, so that what waits for it is counted.
  void send(const std::shared_ptr<PageConnection>& page, const std::string& frame, bool binary) {
    if (!page->open) return;
    // The bound that counts is what waits before this frame: a single large answer to a page
    // that reads is no misbehaviour.
    if (page->waiting_at_most() >= browser::kBacklogLimit &&
        page->waiting() >= browser::kBacklogLimit) {
      std::fprintf(stderr, "[browser] page connection closed: it leaves its socket unread\n");
      page->open = false;
      // Shut at the socket: a closing handshake would queue behind what the page does not read,
      // and libsoup would hold all of it for as long as the page keeps the connection. libsoup
      // then reads the end of its stream and closes as for a peer that went away. From the
      // loop, not here: the shell may be going through its connections.
      if (page->socket) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer socket) -> gboolean {
              g_socket_shutdown(G_SOCKET(socket), TRUE, TRUE, nullptr);
              return G_SOURCE_REMOVE;
            },
            g_object_ref(page->socket.get()), g_object_unref);
      }
      return;
    }
    if (binary) {
      soup_websocket_connection_send_binary(page->ws.get(), frame.data(), frame.size());
    } else {
      soup_websocket_connection_send_text(page->ws.get(), frame.c_str());
    }
    page->handed += frame_bytes(frame.size());
    // Asking the kernel only once the bound may have been reached keeps this off the way of
    // every terminal frame.
    if (!page->backlogged && page->waiting_at_most() >= browser::kBacklogHigh &&
        page->waiting() >= browser::kBacklogHigh) {
      page->backlogged = true;
      bridge.set_backlogged(page->id, true);
      watch_backlog(page);
    }
  }

  void watch_backlog(const std::shared_ptr<PageConnection>& page) {
    struct Ctx {
      Impl* impl;
      std::weak_ptr<PageConnection> page;
    };
    page->backlog_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kBacklogPollMs,
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<Ctx*>(data);
          auto p = c->page.lock();
          if (!p) return G_SOURCE_REMOVE;
          if (p->open && p->waiting() > browser::kBacklogLow) return G_SOURCE_CONTINUE;
          p->backlog_timer = 0;
          p->backlogged = false;
          if (p->open) c->impl->bridge.set_backlogged(p->id, false);
          return G_SOURCE_REMOVE;
        },
        new Ctx{this, page}, [](gpointer data) { delete static_cast<Ctx*>(data); });
  }

  void page_connected(SoupServerMessage* msg, SoupWebsocketConnection* ws,
                      const browser::Ipc& ipc) {
    auto page = std::make_shared<PageConnection>();
    page->ws.reset(SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws)));
    if (GSocket* socket = soup_server_message_get_socket(msg)) {
      page->socket.reset(G_SOCKET(g_object_ref(socket)));
      page->acked_at_start = bytes_acked(socket).value_or(0);
    }
    // libsoup's own limit is 128 KiB.
    soup_websocket_connection_set_max_incoming_payload_size(ws, browser::kMaxFrameBytes);
    soup_websocket_connection_set_keepalive_interval(ws, 0);
    // A connection has an account of its own; what an earlier connection of the same page was
    // sent and never acknowledged goes again on this one.
    page->id = bridge.page_connected(ipc.page);
    pages.push_back(page);
    struct Ctx {
      Impl* impl;
      std::weak_ptr<PageConnection> page;
    };
    auto* ctx = new Ctx{this, page};
    page->message_handler = g_signal_connect_data(
        ws, "message",
        G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
          gsize len = 0;
          const char* text = static_cast<const char*>(g_bytes_get_data(message, &len));
          std::weak_ptr<PageConnection> weak = c->page;
          auto from = c->page.lock();
          if (!from) return;
          Impl* impl = c->impl;
          impl->bridge.handle_frame(std::string_view(text, len), from->id,
                                    [impl, weak](std::string frame) {
                                      if (auto p = weak.lock()) impl->send(p, frame, false);
                                    });
        }),
        ctx, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
    page->closed_handler = g_signal_connect(
        ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer data) {
          static_cast<Impl*>(data)->page_closed(conn);
        }),
        this);
  }

  void page_closed(SoupWebsocketConnection* conn) {
    for (auto it = pages.begin(); it != pages.end(); ++it) {
      if ((*it)->ws.get() == conn) {
        (*it)->open = false;
        g_signal_handler_disconnect(conn, (*it)->message_handler);
        g_signal_handler_disconnect(conn, (*it)->closed_handler);
        // Its account goes with it; its page's terminals wait for the page to come back.
        bridge.page_disconnected((*it)->id);
        pages.erase(it);
        break;
      }
    }
  }

  // What a page is sent is bounded by what it may be sent: terminal output only to the page its
  // session belongs to, only within that page's account and only while its socket is not
  // backlogged; the other events by the work that makes them.
  void deliver(std::vector<PageFrame>& frames) {
    for (auto& page : pages) {
      if (!page->open ||
          soup_websocket_connection_get_state(page->ws.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
        continue;
      }
      for (const auto& f : frames) {
        if (f.to != OutputFlow::kEveryPage && f.to != page->id) continue;
        send(page, f.text, f.binary);
      }
    }
  }

  ~Impl() {
    for (auto& page : pages) {
      page->open = false;
      g_signal_handler_disconnect(page->ws.get(), page->message_handler);
      g_signal_handler_disconnect(page->ws.get(), page->closed_handler);
    }
    pages.clear();
    if (server) soup_server_disconnect(server.get());
    stage.reset();
  }
};

BrowserShell::BrowserShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrowserShell::~BrowserShell() = default;

std::uint16_t BrowserShell::port() const {
  return impl_->port;
}

std::string BrowserShell::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

Result<std::unique_ptr<BrowserShell>, std::string> BrowserShell::start(
    std::uint16_t port, Bridge& bridge, MainLoopQueue& queue, const std::string& data_folder) {
  auto impl = std::make_unique<Impl>(bridge, queue);
  impl->token = make_token();
  auto stage =
      StageArea::open(data_folder, StageArea::free_cap_from(std::getenv("QUON_STAGE_FREE_BYTES")));
  if (!stage.ok()) return fail(stage.error());
  impl->stage = std::move(stage.value());
  impl->server.reset(soup_server_new("server-header", "quon-ssh", nullptr));
  GError* err = nullptr;
  if (!soup_server_listen_local(impl->server.get(), port, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
    std::string msg = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                      (err ? err->message : "unknown error") +
                      " (another instance may be running; choose another port with --port N, or "
                      "--port 0 for any free port)";
    if (err) g_error_free(err);
    return fail(msg);
  }
  GSList* uris = soup_server_get_uris(impl->server.get());
  if (uris) impl->port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  impl->policy = browser::make_policy_config(
      impl->port, impl->token, [raw = impl.get()] { return raw->stage->max_file_bytes(); });

  Impl* raw = impl.get();
  // Every request goes through the same two handlers, which act on what the policy decides;
  // libsoup matches "/ipc" as a prefix, so its WebSocket handler has them too. Early handlers run
  // once the headers are read, before any body.
  for (const char* path : {static_cast<const char*>(nullptr), "/ipc"}) {
    soup_server_add_early_handler(
        impl->server.get(), path,
        +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
          static_cast<Impl*>(data)->headers_read(msg);
        },
        raw, nullptr);
    soup_server_add_handler(
        impl->server.get(), path,
        +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
          static_cast<Impl*>(data)->request_read(msg);
        },
        raw, nullptr);
  }
  soup_server_add_websocket_handler(
      impl->server.get(), "/ipc", nullptr, nullptr,
      +[](SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* ws,
          gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Upgraded only when the decision was Ipc: any other sets a status, which stops it.
        const auto* ipc = std::get_if<browser::Ipc>(&impl->decision_of(msg).route);
        if (!ipc) return;
        impl->greet(ws, *ipc);
        impl->page_connected(msg, ws, *ipc);
      },
      raw, nullptr);
  // Compressing every frame costs more than it saves on loopback: browsers negotiate
  // permessage-deflate whenever it is offered, and it cut terminal throughput to a third.
  soup_server_remove_websocket_extension(impl->server.get(), SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
  queue.set_event_delivery([raw](std::vector<PageFrame>& frames) { raw->deliver(frames); });
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(impl)));
}

}  // namespace quon
