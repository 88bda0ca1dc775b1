#pragma once

// Addresses of the signalling service: the HTTP base of the room API, the
// WebSocket base of the signalling socket, and the percent-encoded pickup code
// that both put into their queries.

#include <string>

namespace cdrc::transfer {

// The configured service address as an http(s) base: "wss://" becomes
// "https://", "ws://" becomes "http://", a text without "://" gets "http://";
// blanks around it and trailing "/" are removed.
std::string HttpServiceBase(const std::string& serverUrl);

// The same address as a ws(s) base: "https://" becomes "wss://", "http://"
// becomes "ws://", a text without "://" gets "ws://".
std::string WebSocketServiceBase(const std::string& serverUrl);

// Every UTF-8 byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX".
std::string PercentEncode(const std::string& text);

}  // namespace cdrc::transfer
