#pragma once
// Refusing an HTTP request as soon as its headers are read, before its body.
//
// libsoup reads a request's whole body once the headers are in, even after an early handler has
// set an error status, and only then answers; with the default it also accumulates the body in
// memory. A client announcing a gigabyte would be read to the end before hearing "no". So a
// request we refuse early is taken from libsoup: the answer is written at once, our side of the
// connection is shut, and what the client still sends is read and dropped, up to a small bound
// and time, before the socket closes (closing with unread data would reset the connection and the
// client could lose the answer).
#include <libsoup/soup.h>

namespace quon {

// Main thread, from an early handler. `msg` is finished with: return from the handler at once.
void refuse_before_body(SoupServerMessage* msg, guint status);

// Whether the request announces a body (a non-zero Content-Length, or any Transfer-Encoding).
bool request_has_body(SoupServerMessage* msg);

}  // namespace quon
