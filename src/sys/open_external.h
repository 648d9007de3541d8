#pragma once
// Web and mail addresses the user clicked, handed to the system's default handler (the user's
// browser or mail program) instead of being opened in our window.
#include <string>
#include <string_view>

namespace quon {

// True for the addresses that may leave the window: http, https, mailto and tel, whatever their
// case. Anything else (file:, javascript:, a custom scheme that starts a program) never does.
bool external_address(std::string_view uri);

// Hands `uri` to the default handler when external_address() allows it; otherwise does nothing.
// Does not wait for the handler.
void open_externally(const std::string& uri);

}  // namespace quon
