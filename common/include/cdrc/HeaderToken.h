#pragma once

// The one rule for a value that a server handed out and that this system
// sends back in a request header (a sign-in token, a key-service token): the
// network library writes a header value as given, so a carriage return or a
// line feed in it would end the header and start one the server never meant
// to send.

#include <QByteArray>
#include <QString>

namespace cdrc {

// The received text with white space around it removed, as the bytes of a
// header value, when what remains is not empty and is made of visible ASCII
// only (0x21 to 0x7E): no control character (CR, LF, NUL, TAB, DEL), no blank
// inside, nothing outside ASCII. An empty array otherwise: such a value counts
// as missing.
QByteArray HeaderToken(const QString& received);

}  // namespace cdrc
