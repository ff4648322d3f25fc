#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>

namespace e2e {

struct ToolResult {
    int exitCode = -1;
    QString out;
};

/// The children of PID (one level), from /proc.
QList<qint64> childrenOf(qint64 pid);
/// The command name of PID, from /proc; empty when it has ended.
QString processName(qint64 pid);

/// A desktop of the tests' own: Xvfb with the openbox window manager and the trayer system
/// tray, optionally a D-Bus session bus (dconf then stores what gsettings writes), and the
/// tools that drive it from outside the program as a person would: xdotool for the mouse and
/// keyboard, xwininfo and xprop for what the window manager sees, ImageMagick's import for
/// screenshots, xclip as the owner of the clipboard.
class XSession : public QObject {
    Q_OBJECT

public:
    /// FOLDER holds the session's files (dconf database, screenshots).
    explicit XSession(QString folder, QObject* parent = nullptr);
    ~XSession() override;

    /// The programs the session needs that are missing, by name.
    static QStringList missingTools(bool sessionBus);

    /// Starts the display (SCREEN pixels), the window manager and the tray (and the bus); an
    /// error text or empty.
    QString start(bool sessionBus = false, QSize screen = QSize(1024, 900));
    void stop();

    const QString& display() const { return _display; }
    /// The system environment with this session's display (and bus, and dconf home).
    QProcessEnvironment environment() const;

    ToolResult tool(const QString& program, const QStringList& args, int limitMs = 10000) const;

    /// The visible main window titled TITLE (the tray icon's window bears the same title and
    /// is the small one), or 0.
    /// With PID, only that process's windows count.
    qulonglong visibleWindow(const QString& title = QStringLiteral("Korva VPN"), qint64 pid = 0) const;
    QSize windowSize(qulonglong id) const;
    /// The client area's top-left corner on the screen.
    QPoint clientOrigin(qulonglong id) const;
    QString netWmState(qulonglong id) const;
    /// The centre of the program's icon inside trayer's panel, or a null point. CLASS_NAME is a
    /// pattern of the icon window's WM_CLASS name (the program's own on Linux; under Wine the
    /// icon belongs to Wine's shell).
    QPoint trayIconCentre(const QString& className = QStringLiteral("korva-vpn")) const;

    void clickAt(const QPoint& point, int button = 1) const;
    /// A click at LOCAL inside the client area of window ID.
    void clickIn(qulonglong id, const QPoint& local, int button = 1) const;
    /// The close button of the window manager's frame.
    void closeWindow(qulonglong id) const;
    void key(const QString& keys) const;
    /// Makes xclip own the clipboard with TEXT (it answers paste requests until replaced).
    bool setClipboard(const QString& text);

    /// The client area of window ID as an image (null when it cannot be read).
    QImage grab(qulonglong id) const;
    /// The whole screen into FOLDER/NAME.png, copied into $KORVA_E2E_SCREENSHOTS when set.
    void screenshot(const QString& name) const;
    /// Window ID alone into $KORVA_WINDOW_SHOTS/NAME.png when that is set (the pictures of
    /// the documentation).
    void windowShot(qulonglong id, const QString& name) const;
    /// AREA of the screen (menus, the tray) into $KORVA_WINDOW_SHOTS/NAME.png when set; the
    /// pointer stays where it is.
    void areaShot(const QRect& area, const QString& name) const;
    /// IMAGE, taken earlier (a state that lasts only moments), into $KORVA_WINDOW_SHOTS/NAME.png
    /// when set.
    static void keepShot(const QImage& image, const QString& name);

private:
    QProcess* _startProgram(const QString& program, const QStringList& args);

    QString _folder;
    QString _display;
    QString _busAddress;
    QList<QProcess*> _programs;  // in start order
    QProcess* _clipboard = nullptr;
};

}  // namespace e2e
