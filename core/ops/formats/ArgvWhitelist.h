#pragma once

// Everything derived from an argv whitelist specification: the shell-quoted
// display shown to the approver, the limits, the canonical byte form and its
// SHA-256 (the spec hash the approver signs), the hashes of the argument
// files and the "argv_spec" JSON object of apply-file lists.

#include "cdrc/ArgvWhitelistSpec.h"
#include "cdrc/Notification.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <cstdint>

namespace cdrc {

// Unchanged when every character is an ASCII letter or digit or one of
// % + , - . / : = @ _ ; "''" when empty; otherwise in single quotes, each
// single quote written as '\''.
QString ShellQuoteArgument(const QString& argument);

// "argv[exact]: a 'b c'" ("prefix" for match mode 1); empty for an empty argv.
QString FormatArgvWhitelistDisplay(const ArgvWhitelistSpec& spec);

// The limits behind the kernel guard's argv checks, in this order: argv not
// empty (167), match mode 0 or 1 (187), at most 64 arguments (168), at most
// 4096 bytes counting one terminating zero per argument (169), at most 8
// distinct file indexes (172), each file index in range (170) and naming an
// absolute path (171), a display of at most 255 UTF-8 bytes (173).
bool ValidateArgvWhitelistSpec(const ArgvWhitelistSpec& spec, Notification* error);

namespace instance_apply {

inline constexpr char kArgvSpecJsonKey[] = "argv_spec";

inline constexpr int kArgvMaxArguments = 64;
inline constexpr int kArgvMaxBytes = 4096;
inline constexpr int kArgvMaxFileRefs = 8;
inline constexpr int kArgvMaxDisplayBytes = 255;

// The file indexes with duplicates removed, ascending.
QList<int32_t> SortedFileIndexes(const ArgvWhitelistSpec& spec);

// Zero-terminated tokens: "qvargv1", "exec", path, "mode", "exact"|"prefix",
// "argc", count, then "a", i, byte length, argument for each argument and
// "f", e, hash for each sorted file index (an empty hash when the map has none).
QByteArray CanonicalArgvSpec(const QString& executablePath, const ArgvWhitelistSpec& spec,
                             const QMap<int32_t, QString>& fileHashes);
// SHA-256 of CanonicalArgvSpec, 64 lower-case hex digits.
QString ArgvSpecHash(const QString& executablePath, const ArgvWhitelistSpec& spec,
                     const QMap<int32_t, QString>& fileHashes);

// The SHA-256 of every file the sorted file indexes name, under its index.
// Fails with kInstanceApplyNullOutput (227) for a null map,
// kWhitelistArgvFileRefOutOfRange (170) or kInstanceApplyHashFailed (239);
// after a failure the map keeps the files hashed before it.
bool HashArgFiles(const ArgvWhitelistSpec& spec, QMap<int32_t, QString>* fileHashes, Notification* error);

// Sets "argv_spec" (argv, match_mode, sorted file indexes, spec_hash); an
// empty argv removes the key.
void WriteArgvSpecJson(QJsonObject* object, const ArgvWhitelistSpec& spec, const QString& specHash);
// Reads "argv_spec" leniently (a missing or malformed object is no
// specification); stored file indexes keep their order and duplicates.
void ReadArgvSpecJson(const QJsonObject& object, ArgvWhitelistSpec* spec, QString* specHash);

}  // namespace instance_apply

}  // namespace cdrc
