#include "log.h"
#include "log_lines.h"

#include <chrono>
#include <optional>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "channels.h"

namespace {

QString s_filePath;
QByteArray s_pending;
bool s_flushScheduled = false;
bool s_postRoutineAdded = false;
std::optional<QString> s_documentsOverride;
std::function<qint64()> s_clock;
std::function<void(const QByteArray&)> s_observer;

qint64 nowMicroseconds()
{
    if (s_clock) {
        return s_clock();
    }
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

QString documentsFolder()
{
    if (s_documentsOverride) {
        return *s_documentsOverride;
    }
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

void scheduleFlush()
{
    if (!s_postRoutineAdded) {
        qAddPostRoutine(&Log::flush);
        s_postRoutineAdded = true;
    }
    auto* app = QCoreApplication::instance();
    if (!app) {
        Log::flush();
        return;
    }
    if (!s_flushScheduled) {
        s_flushScheduled = true;
        QMetaObject::invokeMethod(app, &Log::flush, Qt::QueuedConnection);
    }
}

}  // namespace

namespace {

// "Date: <local time> Message: " of a line stamped EPOCH_MICROSECONDS.
QByteArray linePrefix(qint64 epochMicroseconds)
{
    // Converting to local time reads the zone data on every call, so the date and time to
    // the second are reused while the second is the same.
    static qint64 cachedSecond = -1;
    static QByteArray cachedPrefix;
    const qint64 second = epochMicroseconds / 1'000'000;
    if (second != cachedSecond) {
        cachedPrefix = QDateTime::fromSecsSinceEpoch(second)
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                           .toUtf8();
        cachedSecond = second;
    }
    const int millis = int(epochMicroseconds / 1000 % 1000);
    const int micros = int(epochMicroseconds % 1000);
    QByteArray prefix = QByteArrayLiteral("Date: ") + cachedPrefix + '.' +
                        QByteArray::number(millis).rightJustified(3, '0');
    if (micros != 0) {
        prefix += QByteArray::number(micros).rightJustified(3, '0');
    }
    prefix += " Message: ";
    return prefix;
}

constexpr char lineEnd[] = ".\r\n";

}  // namespace

QByteArray Log::formatLine(qint64 epochMicroseconds, const QString& message)
{
    return linePrefix(epochMicroseconds) + message.toUtf8() + lineEnd;
}

void Log::initFile()
{
    const QString folder = documentsFolder();
    if (folder.isEmpty()) {
        KORVA_CONSOLE() << "LOG init file error: the documents folder is not available";
        return;
    }
    s_filePath = folder + QStringLiteral("/korvavpn.log");
    QDir().mkpath(folder);

    const QFileInfo info(s_filePath);
    if (info.exists() && info.size() > sizeLimit) {
        KORVA_CONSOLE() << "Delete log file";
        QFile file(s_filePath);
        if (!file.remove()) {
            KORVA_CONSOLE() << "LOG init file error: " + file.errorString();
            return;
        }
    }
    QFile file(s_filePath);
    if (!file.exists() && !file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        KORVA_CONSOLE() << "LOG init file error: " + file.errorString();
    }
}

void Log::log(const QString& message)
{
    if (s_filePath.isEmpty()) {
        initFile();
    }
    if (s_filePath.isEmpty()) {
        return;
    }
    const QByteArray line = formatLine(nowMicroseconds(), message);
    if (s_observer) {
        s_observer(line);
    }
    s_pending += line;
    scheduleFlush();
}

void LogLines::append(const QStringList& messages)
{
    if (s_filePath.isEmpty()) {
        Log::initFile();
    }
    if (s_filePath.isEmpty() || messages.isEmpty()) {
        return;
    }
    const qint64 now = nowMicroseconds();
    if (s_observer) {
        for (const QString& message : messages) {
            s_observer(Log::formatLine(now, message));
        }
    }
    const QByteArray prefix = linePrefix(now);
    const QByteArrayView end(lineEnd);
    qsizetype size = s_pending.size();
    for (const QString& message : messages) {
        // Mostly one byte per unit; the buffer grows for the rest.
        size += prefix.size() + message.size() + end.size();
    }
    s_pending.reserve(size);
    for (const QString& message : messages) {
        s_pending += prefix;
        if (QtPrivate::isAscii(message)) {
            // Nearly every line: one byte per unit, written in place.
            const qsizetype at = s_pending.size();
            s_pending.resize(at + message.size());
            const auto* units = reinterpret_cast<const char16_t*>(message.constData());
            char* out = s_pending.data() + at;
            for (qsizetype i = 0; i < message.size(); ++i) {
                out[i] = char(units[i]);
            }
        } else {
            s_pending += message.toUtf8();
        }
        s_pending += end;
    }
    scheduleFlush();
}

void Log::flush()
{
    s_flushScheduled = false;
    if (s_pending.isEmpty() || s_filePath.isEmpty()) {
        return;
    }
    // A failed append is not reported anywhere; the lines are dropped.
    QFile file(s_filePath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(s_pending);
    }
    s_pending.clear();
}

QString Log::filePath()
{
    return s_filePath;
}

void Log::resetForTests(const QString& documentsDir)
{
    s_filePath.clear();
    s_pending.clear();
    s_documentsOverride = documentsDir;
    s_clock = nullptr;
    s_observer = nullptr;
}

void Log::setClockForTests(std::function<qint64()> clock)
{
    s_clock = std::move(clock);
}

void Log::setObserverForTests(std::function<void(const QByteArray&)> observer)
{
    s_observer = std::move(observer);
}
