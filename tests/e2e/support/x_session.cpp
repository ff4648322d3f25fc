#include "x_session.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace e2e {

QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    QFile file(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& part : file.readAll().split(' ')) {
            if (!part.trimmed().isEmpty()) {
                children.append(part.trimmed().toLongLong());
            }
        }
    }
    return children;
}

QString processName(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

namespace {

int number(const QString& text, const QString& label)
{
    return QRegularExpression(QRegularExpression::escape(label) + QStringLiteral(":\\s+(-?\\d+)"))
        .match(text)
        .captured(1)
        .toInt();
}

}  // namespace

XSession::XSession(QString folder, QObject* parent) : QObject(parent), _folder(std::move(folder)) {}

XSession::~XSession()
{
    stop();
}

QStringList XSession::missingTools(bool sessionBus)
{
    QStringList needed{"Xvfb", "openbox", "trayer", "xdotool", "xprop", "xwininfo", "import", "xclip"};
    if (sessionBus) {
        needed << "dbus-daemon" << "gsettings";
    }
    QStringList missing;
    for (const QString& program : needed) {
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            missing << program;
        }
    }
    return missing;
}

QProcessEnvironment XSession::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", _display);
    env.remove("WAYLAND_DISPLAY");
    if (!_busAddress.isEmpty()) {
        // gsettings and the program reach dconf through this bus and read its database
        // from this session's folders, never the user's own.
        env.insert("DBUS_SESSION_BUS_ADDRESS", _busAddress);
        env.insert("XDG_CONFIG_HOME", _folder + "/config");
        env.insert("XDG_RUNTIME_DIR", _folder + "/runtime");
        env.insert("GSETTINGS_BACKEND", "dconf");
    } else {
        env.remove("DBUS_SESSION_BUS_ADDRESS");
    }
    return env;
}

QProcess* XSession::_startProgram(const QString& program, const QStringList& args)
{
    auto* process = new QProcess(this);
    process->setProcessEnvironment(environment());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, args);
    _programs.append(process);
    return process->waitForStarted(5000) ? process : nullptr;
}

QString XSession::start(bool sessionBus, QSize screen)
{
    QDir().mkpath(_folder);
    // Xvfb picks a free display itself and writes its number to file descriptor 3.
    const QString displayFile = _folder + "/display";
    auto* xvfb = new QProcess(this);
    xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb->start("sh", {"-c",
                       QStringLiteral("exec Xvfb -displayfd 3 -screen 0 %1x%2x24 -nolisten tcp -noreset 3>\"$0\"")
                           .arg(screen.width())
                           .arg(screen.height()),
                       displayFile});
    _programs.append(xvfb);
    if (!xvfb->waitForStarted(5000)) {
        return "Xvfb did not start";
    }
    const auto readDisplay = [&] {
        QFile file(displayFile);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    };
    if (!QTest::qWaitFor([&] { return !readDisplay().isEmpty(); }, 10000)) {
        return "Xvfb gave no display number";
    }
    _display = ":" + readDisplay();

    if (sessionBus) {
        QDir().mkpath(_folder + "/config");
        QDir().mkpath(_folder + "/runtime");
        QFile::setPermissions(_folder + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto* bus = new QProcess(this);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", _folder + "/config");
        env.insert("XDG_RUNTIME_DIR", _folder + "/runtime");
        env.insert("DISPLAY", _display);
        bus->setProcessEnvironment(env);
        bus->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bus->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        _programs.append(bus);
        if (!bus->waitForStarted(5000) ||
            !QTest::qWaitFor([&] { return bus->canReadLine(); }, 10000)) {
            return "dbus-daemon gave no address";
        }
        _busAddress = QString::fromUtf8(bus->readLine()).trimmed();
    }

    // Openbox now and then ends at once on a busy machine; a second start takes the display.
    const auto windowManagerRuns = [&] {
        return tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).out.contains("window id");
    };
    for (int attempt = 0; attempt < 2 && !windowManagerRuns(); ++attempt) {
        QProcess* openbox = _startProgram("openbox", {"--sm-disable"});
        if (!openbox) {
            return "openbox did not start";
        }
        // The loop's condition tells whether it took the display.
        static_cast<void>(QTest::qWaitFor(
            [&] { return windowManagerRuns() || openbox->state() == QProcess::NotRunning; }, 30000));
    }
    if (!windowManagerRuns()) {
        return "openbox did not take the display";
    }
    if (!_startProgram("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                                  "--height", "32", "--SetDockType", "true", "--transparent", "false", "--tint",
                                  "0x808080"})) {
        return "trayer did not start";
    }
    if (!QTest::qWaitFor([&] { return !tool("xdotool", {"search", "--class", "trayer"}).out.isEmpty(); }, 10000)) {
        return "trayer showed no panel";
    }
    return {};
}

void XSession::stop()
{
    while (!_programs.isEmpty()) {
        QProcess* process = _programs.takeLast();
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished();
        }
        delete process;
    }
    _clipboard = nullptr;
}

ToolResult XSession::tool(const QString& program, const QStringList& args, int limitMs) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(program, args);
    if (!process.waitForFinished(limitMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).trimmed()};
}

qulonglong XSession::visibleWindow(const QString& title, qint64 pid) const
{
    QStringList args{"search", "--onlyvisible"};
    if (pid > 0) {
        args << "--pid" << QString::number(pid);
    }
    args << "--name" << "^" + QRegularExpression::escape(title) + "$";
    const ToolResult found = tool("xdotool", args);
    for (const QString& id : found.out.split('\n', Qt::SkipEmptyParts)) {
        if (windowSize(id.toULongLong()).height() >= 200) {
            return id.toULongLong();
        }
    }
    return 0;
}

QSize XSession::windowSize(qulonglong id) const
{
    const QString info = tool("xwininfo", {"-id", QString::number(id)}).out;
    return info.isEmpty() ? QSize() : QSize(number(info, "Width"), number(info, "Height"));
}

QPoint XSession::clientOrigin(qulonglong id) const
{
    const QString info = tool("xwininfo", {"-id", QString::number(id)}).out;
    return {number(info, "Absolute upper-left X"), number(info, "Absolute upper-left Y")};
}

QString XSession::netWmState(qulonglong id) const
{
    return tool("xprop", {"-id", QString::number(id), "_NET_WM_STATE"}).out;
}

QPoint XSession::trayIconCentre(const QString& className) const
{
    // trayer's panel (WM_CLASS "panel", "trayer") embeds the icon window a few levels down.
    const ToolResult trayer = tool("xdotool", {"search", "--class", "trayer"});
    const QRegularExpression line(
        QStringLiteral("^\\s+0x[0-9a-f]+ .*\\(\"") + className +
            QStringLiteral("\" .*\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"),
        QRegularExpression::MultilineOption);
    for (const QString& id : trayer.out.split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = line.match(tool("xwininfo", {"-tree", "-id", id}).out);
        if (m.hasMatch() && m.captured(1).toInt() >= 8 && m.captured(2).toInt() >= 8) {
            return {m.captured(3).toInt() + m.captured(1).toInt() / 2, m.captured(4).toInt() + m.captured(2).toInt() / 2};
        }
    }
    return {};
}

void XSession::clickAt(const QPoint& point, int button) const
{
    tool("xdotool", {"mousemove", QString::number(point.x()), QString::number(point.y())});
    QTest::qWait(100);
    tool("xdotool", {"click", QString::number(button)});
}

void XSession::clickIn(qulonglong id, const QPoint& local, int button) const
{
    clickAt(clientOrigin(id) + local, button);
}

void XSession::closeWindow(qulonglong id) const
{
    // The frame is the client window's parent; openbox's default theme puts the close
    // button 11 pixels in from the frame's right edge, 8 below its top.
    const QRegularExpressionMatch parent =
        QRegularExpression("Parent window id: (0x[0-9a-f]+)")
            .match(tool("xwininfo", {"-children", "-id", QString::number(id)}).out);
    if (!parent.hasMatch()) {
        return;
    }
    const QString frame = tool("xwininfo", {"-id", parent.captured(1)}).out;
    clickAt(QPoint(number(frame, "Absolute upper-left X") + number(frame, "Width") - 11,
                   number(frame, "Absolute upper-left Y") + 8));
}

void XSession::key(const QString& keys) const
{
    tool("xdotool", {"key", "--clearmodifiers", keys});
}

bool XSession::setClipboard(const QString& text)
{
    // xclip stays in the foreground as the selection owner until another program takes it.
    if (_clipboard) {
        _programs.removeAll(_clipboard);
        _clipboard->kill();
        _clipboard->waitForFinished();
        delete _clipboard;
        _clipboard = nullptr;
    }
    _clipboard = new QProcess(this);
    _clipboard->setProcessEnvironment(environment());
    _clipboard->start("xclip", {"-selection", "clipboard", "-loops", "0", "-quiet"});
    _programs.append(_clipboard);
    if (!_clipboard->waitForStarted(5000)) {
        return false;
    }
    _clipboard->write(text.toUtf8());
    _clipboard->closeWriteChannel();
    return QTest::qWaitFor([&] { return tool("xclip", {"-selection", "clipboard", "-o"}).out == text.trimmed(); },
                           5000);
}

QImage XSession::grab(qulonglong id) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start("import", {"-window", QString::number(id), "png:-"});
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        return {};
    }
    return QImage::fromData(process.readAllStandardOutput(), "PNG");
}

void XSession::screenshot(const QString& name) const
{
    const QString path = _folder + "/" + name + ".png";
    tool("import", {"-window", "root", path});
    const QString keep = qEnvironmentVariable("KORVA_E2E_SCREENSHOTS");
    if (!keep.isEmpty()) {
        QDir().mkpath(keep);
        QFile::remove(keep + "/" + name + ".png");
        QFile::copy(path, keep + "/" + name + ".png");
    }
}

void XSession::windowShot(qulonglong id, const QString& name) const
{
    if (qEnvironmentVariable("KORVA_WINDOW_SHOTS").isEmpty()) {
        return;
    }
    // The pointer goes to the screen's corner first, so that no control under it is drawn
    // hovered in the published picture.
    tool("xdotool", {"mousemove", "0", "0"});
    QTest::qWait(300);
    keepShot(grab(id), name);
}

void XSession::areaShot(const QRect& area, const QString& name) const
{
    if (qEnvironmentVariable("KORVA_WINDOW_SHOTS").isEmpty()) {
        return;
    }
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start("import", {"-window", "root", "png:-"});
    if (process.waitForFinished(10000) && process.exitCode() == 0) {
        keepShot(QImage::fromData(process.readAllStandardOutput(), "PNG").copy(area), name);
    }
}

void XSession::keepShot(const QImage& image, const QString& name)
{
    const QString keep = qEnvironmentVariable("KORVA_WINDOW_SHOTS");
    if (keep.isEmpty() || image.isNull()) {
        return;
    }
    QDir().mkpath(keep);
    image.save(keep + "/" + name + ".png");
}

}  // namespace e2e
