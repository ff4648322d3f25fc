#include "channel_capture.h"

#include <QRegularExpression>
#include <QtGlobal>

#include "log.h"

namespace {

ChannelCapture* s_active = nullptr;
QtMessageHandler s_previous = nullptr;

}  // namespace

struct ChannelCaptureAccess {
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        const QString category = QString::fromLatin1(context.category ? context.category : "");
        if (s_active && category == QLatin1String("korva.diag")) {
            s_active->_diag.append(message);
        } else if (s_active && category == QLatin1String("korva.console")) {
            s_active->_console.append(message);
        } else if (s_previous) {
            s_previous(type, context, message);
        }
    }
    static void logLine(const QByteArray& line)
    {
        if (s_active) {
            s_active->_log.append(QString::fromUtf8(line));
        }
    }
};

ChannelCapture::ChannelCapture()
{
    Q_ASSERT(!s_active);
    s_active = this;
    s_previous = qInstallMessageHandler(&ChannelCaptureAccess::handle);
    Log::setObserverForTests(&ChannelCaptureAccess::logLine);
}

ChannelCapture::~ChannelCapture()
{
    Log::setObserverForTests(nullptr);
    qInstallMessageHandler(s_previous);
    s_active = nullptr;
}

QStringList ChannelCapture::logMessages() const
{
    static const QRegularExpression line(QStringLiteral("^Date: .*? Message: (.*)\\.\\r\\n$"),
                                         QRegularExpression::DotMatchesEverythingOption);
    QStringList messages;
    for (const QString& l : _log) {
        const auto match = line.match(l);
        messages.append(match.hasMatch() ? match.captured(1) : l);
    }
    return messages;
}

QString ChannelCapture::everything() const
{
    return (_diag + _console + _log).join(QLatin1Char('\n'));
}

void ChannelCapture::clear()
{
    _diag.clear();
    _console.clear();
    _log.clear();
}
