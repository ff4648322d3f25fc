#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

// The decoders of the service API's answers: plain functions from what arrived to what the
// callers use, with no network and no event loop, so that they can be checked on any input.

/// Whether a Content-Type header marks JSON ("application/json", "text/json", "…+json").
bool isJsonContentType(const QByteArray& contentType);

/// The body as callers see it: decoded when CONTENT_TYPE marks it as JSON and it is not
/// empty, null otherwise. None when it is marked as JSON but is not valid JSON.
std::optional<nlohmann::ordered_json> decodeAnswerBody(const QByteArray& contentType,
                                                       const QByteArray& bytes);

/// The string entries of the "snis" list of an allowed-SNI answer, in order; other entries
/// are skipped. None when BODY is not an object with such a list.
std::optional<QStringList> allowedSnisOf(const nlohmann::ordered_json& body);

/// The "domains" list of an allowed-domain answer with every whitespace character removed
/// from each entry. None when BODY is not an object whose "domains" is a list of strings.
std::optional<QStringList> allowedDomainsOf(const nlohmann::ordered_json& body);

/// What the QR transfer reads from a "get QR connect" answer of status 200.
struct QrConnectAnswer {
    std::optional<QString> keyValue;  // "key_value": the key's text
    std::optional<QString> keyName;   // "key_name": the title to give the key
    /// Empty when both are there; otherwise which one is missing or not a string.
    QString error;
};
QrConnectAnswer qrConnectAnswerOf(const nlohmann::ordered_json& body);
