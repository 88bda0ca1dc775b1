#pragma once

// Masks secret values inside free log text: the values of URL query and
// fragment parameters and of JSON members whose names denote a key, token,
// secret, password or credential, an authorisation "code" parameter, and
// bearer tokens. Everything else stays as it is.

#include <QString>

QString redactSecretsInText(const QString& text);

// True for names whose values are secret: those of the core's secret-name
// rule, and an authorisation "code".
bool isSecretParameterName(const QString& name);
