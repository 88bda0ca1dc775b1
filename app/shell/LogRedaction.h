#pragma once

// Masks secret values inside free log text: the values of URL query and
// fragment parameters (also of an address percent-encoded inside another's
// parameter, once or more) and of JSON members whose names denote a key,
// token, secret, password, credential, session, authorisation, sign-in state
// or code verifier, or a signature, an authorisation "code" parameter, and
// bearer tokens. Everything else stays as it is. The program log and the
// crash reports both clean their texts with it.

#include <QString>

QString redactSecretsInText(const QString& text);

// True for names whose values are secret: those of the core's secret-name
// rule, an authorisation "code", and the signature of a signed address.
bool isSecretParameterName(const QString& name);
