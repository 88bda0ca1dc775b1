#pragma once

// Reports are built as CBOR values, which keep integers and doubles apart,
// and written as JSON text by this writer: an integer as digits, a double
// always with a fraction or exponent, so a value's kind survives the wire.

#include <QByteArray>
#include <QCborValue>

namespace crashreport {

QByteArray writeJson(const QCborValue& value);

}  // namespace crashreport
