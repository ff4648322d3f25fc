/*
 * Pixel colour tests for checking screenshots, plus a small HTTP server that serves a fixed page.
 * Each predicate classifies one pixel by channel thresholds. anyPixel applies a predicate across a
 * rectangle and stops at the first match. WebPage answers each complete request with body and
 * counts it in requests.
 */
#include "screen_probes.h"

#include <QTcpSocket>

namespace e2e {

bool isGreen(QRgb c)
{
    return qGreen(c) > 150 && qRed(c) < 120 && qBlue(c) < 160;
}

bool isRed(QRgb c)
{
    return qRed(c) > 180 && qGreen(c) < 80 && qBlue(c) < 80;
}

bool isPanelGrey(QRgb c)
{
    // Each channel must be within 11 of 192; for example, (200,185,192) passes and (204,192,192)
    // fails.
    return qAbs(qRed(c) - 192) < 12 && qAbs(qGreen(c) - 192) < 12 && qAbs(qBlue(c) - 192) < 12;
}

bool anyPixel(const QImage& image, const QRect& area, bool (*test)(QRgb))
{
    if (image.isNull()) {
        return false;
    }
    // Both edges of area are included, and area is expected to lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (test(image.pixel(x, y))) {
                return true;
            }
        }
    }
    return false;
}

WebPage::WebPage()
{
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // The server answers only once a chunk contains the end of the headers, and it
                // ignores any request body.
                if (!socket->readAll().contains("\r\n\r\n")) {
                    return;
                }
                ++requests;
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                              "Content-Length: " +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                // The response says Connection: close, and the disconnected handler deletes the
                // socket.
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

}  // namespace e2e
