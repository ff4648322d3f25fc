#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QRect>
#include <QTcpServer>

namespace e2e {

// Colours of the program's window, as the end-to-end suites probe them.
bool isGreen(QRgb c);
bool isRed(QRgb c);
bool isPanelGrey(QRgb c);

/// Whether any pixel of AREA in IMAGE passes TEST (false for a null image).
bool anyPixel(const QImage& image, const QRect& area, bool (*test)(QRgb));

/// A plain HTTP server on loopback that answers every request with one page and counts them:
/// what a page fetched through the client's proxy comes from.
class WebPage : public QObject {
public:
    static inline const QByteArray body = QByteArrayLiteral("korva end-to-end page");
    int requests = 0;

    WebPage();
    bool listen() { return _server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return _server.serverPort(); }

private:
    QTcpServer _server;
};

}  // namespace e2e
