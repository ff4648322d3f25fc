#include <fcntl.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTest>

#include "standard_error.h"

// Standard error pointed at each kind of target in turn (restored after each case).
class TestStandardError : public QObject {
    Q_OBJECT

private slots:
    void init() { _saved = dup(STDERR_FILENO); }
    void cleanup()
    {
        dup2(_saved, STDERR_FILENO);
        close(_saved);
    }

    void discardedOnlyWhenItGoesNowhere_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("discarded");
        QTest::newRow("null device") << "null" << true;
        QTest::newRow("closed") << "closed" << true;
        QTest::newRow("regular file") << "file" << false;
        QTest::newRow("pipe") << "pipe" << false;
        QTest::newRow("another character device") << "zero" << false;
    }

    void discardedOnlyWhenItGoesNowhere()
    {
        QFETCH(QString, target);
        QFETCH(bool, discarded);
        QTemporaryDir folder;
        int fds[2] = {-1, -1};
        int fd = -1;
        if (target == "null") {
            fd = open("/dev/null", O_WRONLY);
        } else if (target == "zero") {
            fd = open("/dev/zero", O_WRONLY);
        } else if (target == "file") {
            const QByteArray path = folder.filePath("errors").toLocal8Bit();
            fd = open(path.constData(), O_WRONLY | O_CREAT, 0600);
        } else if (target == "pipe") {
            QCOMPARE(pipe(fds), 0);
            fd = fds[1];
        }
        if (target == "closed") {
            close(STDERR_FILENO);
        } else {
            QVERIFY(fd >= 0);
            QCOMPARE(dup2(fd, STDERR_FILENO), STDERR_FILENO);
            close(fd);
        }
        const bool result = platform::standardErrorDiscarded();
        if (fds[0] >= 0) {
            close(fds[0]);
        }
        QCOMPARE(result, discarded);
    }

private:
    int _saved = -1;
};

QTEST_APPLESS_MAIN(TestStandardError)
#include "tst_standard_error.moc"
