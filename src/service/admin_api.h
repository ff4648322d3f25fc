#pragma once

#include <chrono>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "http_request.h"

/// One request to the admin API (deployment "adminApiBaseUrl" followed by PATH) through a
/// fresh client, with the headers "Content-Type: application/json" and "X-App-Secret". LIMIT
/// bounds the whole exchange. Any status is returned; callers decide which ones count.
QCoro::Task<RequestOutcome> adminApiRequest(QByteArray method, QString path, QByteArray body,
                                            std::chrono::milliseconds limit);
