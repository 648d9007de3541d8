/*
 * Answers a refused request by hand on the connection taken from libsoup, then lets a
 * heap-allocated Lingering outlive the call on the default main context. Two sources share that
 * object: a socket watch that discards input and a timeout. Whichever ends the wait first deletes
 * the object, and the destructor removes the other source and closes the stream.
 */
#include "shell/browser/early_refusal.h"

#include <string>

#include "shell/browser/browser_policy.h"

namespace quon {
namespace {

using browser::kDrainLimit;

// The connection after the answer: drained until the peer closes, the bound or the time is up.
struct Lingering {
  GIOStream* stream = nullptr;
  // Borrowed from `stream` without a reference of its own, so the destructor releases only the
  // stream.
  GSocket* socket = nullptr;
  GSource* readable = nullptr;
  guint timeout = 0;
  gsize drained = 0;

  // A callback that is ending clears its own field first, so this removes only the source still
  // armed.
  ~Lingering() {
    if (timeout) g_source_remove(timeout);
    if (readable) {
      g_source_destroy(readable);
      g_source_unref(readable);
    }
    if (stream) {
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
  }
};

gboolean on_readable(GSocket* socket, GIOCondition, gpointer data) {
  auto* l = static_cast<Lingering*>(data);
  char buf[65536];
  GError* err = nullptr;
  const gssize n = g_socket_receive(socket, buf, sizeof buf, nullptr, &err);
  // A wakeup with nothing to read is not the end, so the watch stays.
  if (n < 0 && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    g_error_free(err);
    return G_SOURCE_CONTINUE;
  }
  if (err) g_error_free(err);
  if (n > 0 && (l->drained += static_cast<gsize>(n)) < kDrainLimit) return G_SOURCE_CONTINUE;
  // End of stream, an error or enough: the source goes with the owner.
  g_source_unref(l->readable);
  l->readable = nullptr;
  delete l;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool request_has_body(SoupServerMessage* msg) {
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  switch (soup_message_headers_get_encoding(h)) {
    case SOUP_ENCODING_NONE:
      return false;
    case SOUP_ENCODING_CONTENT_LENGTH:
      return soup_message_headers_get_content_length(h) > 0;
    // Chunked and other encodings give no length up front, so they count as a body even if it
    // proves empty.
    default:
      return true;
  }
}

void refuse_before_body(SoupServerMessage* msg, guint status) {
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (!stream) return;
  const char* reason = soup_status_get_phrase(status);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + (reason ? reason : "") +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto* l = new Lingering;
  l->stream = stream;
  GOutputStream* out = g_io_stream_get_output_stream(stream);
  gsize written = 0;
  g_output_stream_write_all(out, answer.data(), answer.size(), &written, nullptr, nullptr);
  // libsoup hands the stream over with its socket attached under this name.
  l->socket = G_SOCKET(g_object_get_data(G_OBJECT(stream), "GSocket"));
  // FALSE, TRUE shuts only the sending side: the peer sees the answer end while reading stays open
  // for the drain.
  if (!l->socket || !g_socket_shutdown(l->socket, FALSE, TRUE, nullptr)) {
    delete l;
    return;
  }
  l->readable =
      g_socket_create_source(l->socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(l->readable, G_SOURCE_FUNC(on_readable), l, nullptr);
  g_source_attach(l->readable, nullptr);
  l->timeout = g_timeout_add_seconds(
      static_cast<guint>(browser::kDrainTime.count()),
      +[](gpointer data) -> gboolean {
        auto* l = static_cast<Lingering*>(data);
        // This source ends by its return value, so the destructor must not remove it again.
        l->timeout = 0;
        delete l;
        return G_SOURCE_REMOVE;
      },
      l);
}

}  // namespace quon
