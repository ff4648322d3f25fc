#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "channel_capture.h"
#include "log.h"
#include "log_lines.h"

class TestLog : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;

    QString logPath() const { return _dir.path() + "/korvavpn.log"; }
    QByteArray readLog() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void makeFileOfSize(qint64 size)
    {
        QFile file(logPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.resize(size));
    }
    static qint64 localMicros(int y, int mo, int d, int h, int mi, int s, int ms, int us)
    {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms)).toMSecsSinceEpoch() * 1000 + us;
    }

private slots:
    void init()
    {
        QVERIFY(_dir.isValid());
        QFile::remove(logPath());
        Log::resetForTests(_dir.path());
    }

    void lineFormat_data()
    {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("line");

        QTest::newRow("no microseconds")
            << localMicros(2026, 12, 16, 9, 5, 3, 7, 0) << "Connected"
            << QByteArray("Date: 2026-12-16 09:05:03.007 Message: Connected.\r\n");
        QTest::newRow("microseconds shown")
            << localMicros(2026, 1, 2, 23, 59, 59, 999, 42) << "x"
            << QByteArray("Date: 2026-01-02 23:59:59.999042 Message: x.\r\n");
        QTest::newRow("message ending in a full stop")
            << localMicros(2026, 12, 16, 0, 0, 0, 0, 0) << "x."
            << QByteArray("Date: 2026-12-16 00:00:00.000 Message: x..\r\n");
        QTest::newRow("message with line breaks")
            << localMicros(2026, 12, 16, 12, 0, 0, 500, 0) << "first\nsecond\r\nthird"
            << QByteArray("Date: 2026-12-16 12:00:00.500 Message: first\nsecond\r\nthird.\r\n");
        QTest::newRow("UTF-8 without BOM")
            << localMicros(2026, 12, 16, 12, 0, 0, 0, 0) << "Ключ обновлён"
            << QByteArray("Date: 2026-12-16 12:00:00.000 Message: ") +
                   QString("Ключ обновлён").toUtf8() + ".\r\n";
    }

    void lineFormat()
    {
        QFETCH(qint64, time);
        QFETCH(QString, message);
        QFETCH(QByteArray, line);
        QCOMPARE(Log::formatLine(time, message), line);
    }

    void initFileCreatesEmptyFile()
    {
        QVERIFY(Log::filePath().isEmpty());
        Log::initFile();
        QCOMPARE(Log::filePath(), logPath());
        QVERIFY(QFile::exists(logPath()));
        QCOMPARE(QFile(logPath()).size(), 0);
    }

    void sizeLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("exactly 10 MiB is kept") << qint64(10485760) << false;
        QTest::newRow("one byte more is deleted") << qint64(10485761) << true;
    }

    void sizeLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, deleted);
        makeFileOfSize(size);

        ChannelCapture capture;
        Log::initFile();
        QCOMPARE(QFile(logPath()).size(), deleted ? 0 : size);
        QCOMPARE(capture.console().contains("Delete log file"), deleted);

        Log::setClockForTests([] { return qint64(0); });
        Log::log("after");
        Log::flush();
        QCOMPARE(QFile(logPath()).size(),
                 (deleted ? 0 : size) + Log::formatLine(0, "after").size());
    }

    void existingFileIsNotTruncated()
    {
        {
            QFile file(logPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("earlier\r\n");
        }
        Log::initFile();
        Log::setClockForTests([] { return qint64(0); });
        Log::log("later");
        Log::flush();
        QCOMPARE(readLog(), QByteArray("earlier\r\n") + Log::formatLine(0, "later"));
    }

    void logBeforeInitPreparesTheFile()
    {
        Log::setClockForTests([] { return qint64(0); });
        Log::log("first line");
        QCOMPARE(Log::filePath(), logPath());
        Log::flush();
        QCOMPARE(readLog(), Log::formatLine(0, "first line"));
    }

    // Many lines as one block: each line exactly as Log::log() would write it at that time,
    // in order, after the lines queued before; the observer sees each line on its own.
    void blockOfLinesReadsLikeSingleLines()
    {
        const qint64 time = localMicros(2026, 12, 16, 9, 5, 3, 7, 42);
        Log::setClockForTests([time] { return time; });
        QList<QByteArray> observed;
        Log::setObserverForTests([&](const QByteArray& line) { observed.append(line); });
        Log::log("before");
        const QStringList messages{"one", "Ключ обновлён", "", "line\nbreak",
                                   QStringLiteral("half ") + QChar(0xD800)};
        LogLines::append(messages);
        LogLines::append({});
        Log::flush();

        QByteArray expected = Log::formatLine(time, "before");
        for (const QString& message : messages) {
            expected += Log::formatLine(time, message);
        }
        QCOMPARE(readLog(), expected);
        QCOMPARE(observed.size(), 1 + messages.size());
        for (qsizetype i = 0; i < messages.size(); ++i) {
            QCOMPARE(observed[i + 1], Log::formatLine(time, messages[i]));
        }
    }

    void appendsStayInOrderAndWhole()
    {
        for (int i = 0; i < 500; ++i) {
            Log::log(QString::number(i));
        }
        QCOMPARE(readLog(), QByteArray());  // nothing waited for the disk
        QTRY_VERIFY(!readLog().isEmpty());  // written on a later turn of the event loop

        const auto lines = readLog().split('\n');
        QCOMPARE(lines.size(), 501);
        for (int i = 0; i < 500; ++i) {
            QVERIFY2(lines[i].endsWith(" Message: " + QByteArray::number(i) + ".\r"),
                     lines[i].constData());
        }
    }

    void unavailableDocumentsFolder()
    {
        Log::resetForTests(QString());
        ChannelCapture capture;
        Log::initFile();
        Log::log("lost");
        Log::flush();
        QVERIFY(Log::filePath().isEmpty());
        QCOMPARE(capture.console().size(), 2);  // once from initFile, once from log's retry
        QVERIFY(capture.console().first().startsWith("LOG init file error: "));
        QVERIFY(capture.logLines().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
