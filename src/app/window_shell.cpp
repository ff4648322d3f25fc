#include "window_shell.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "assets.h"
#include "connection_provider.h"
#include "my_app.h"
#include "skip_taskbar.h"
#include "state_objects.h"

namespace {

QIcon appIcon()
{
    QPixmap pixmap = Assets::pixmap(QStringLiteral("assets/app_icon.ico"));
    if (pixmap.isNull()) {
        pixmap = Assets::pixmap(QStringLiteral("assets/cyber_korva.webp"));
    }
    return QIcon(pixmap);
}

} // namespace

WindowShell::WindowShell(StateObjects& state, Options options, QWidget* parent)
    : QWidget(parent), _state(state), _options(std::move(options))
{
    if (!_options.exit) {
        _options.exit = [] { QCoreApplication::exit(0); };
    }
    if (!_options.trayAvailable) {
        _options.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    if (!_options.skipTaskbar) {
        _options.skipTaskbar = &platform::setSkipTaskbar;
    }

    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Korva VPN"));
    setAccessibleName(QStringLiteral("Korva VPN"));
    const QIcon icon = appIcon();
    setWindowIcon(icon);
    resize(initialWidth, initialHeight);
    setMinimumSize(minimumWidth, minimumHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _app = new MyApp(_state, this);
    layout->addWidget(_app);

    // The tray icon with its one-item menu; Qt pops the menu up on the right button.
    _menu = new QMenu(this);
    QAction* quitAction = _menu->addAction(QStringLiteral("Quit"));
    connect(quitAction, &QAction::triggered, this, &WindowShell::quit);
    _tray = new QSystemTrayIcon(icon, this);
    _tray->setToolTip(QStringLiteral("Korva VPN"));
    _tray->setContextMenu(_menu);
    connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            restore();
        }
    });
    _tray->show();
}

WindowShell::~WindowShell() = default;

void WindowShell::showAndFocus()
{
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void WindowShell::restore()
{
    if (_quitting) {
        return;
    }
    // Only the minimised state goes: a window that was maximised comes back maximised.
    if (isMinimized()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    setSkipTaskbar(false);
    raise();
    activateWindow();
}

void WindowShell::quit()
{
    if (_quitting) {
        return;
    }
    _quitting = true;
    _state.connection().disconnect();
    if (_tray) {
        _tray->hide();
        _tray->deleteLater();
    }
    showMinimized();
    QTimer::singleShot(_options.quitDelay, this, [exit = _options.exit] { exit(); });
}

void WindowShell::closeEvent(QCloseEvent* event)
{
    event->ignore();
    showMinimized();
    // Without a tray the window stays in the taskbar: it is the only way back.
    if (_tray && _options.trayAvailable()) {
        setSkipTaskbar(true);
    }
}

void WindowShell::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && _skippingTaskbar) {
        setSkipTaskbar(false);
    }
}

void WindowShell::setSkipTaskbar(bool skip)
{
    _skippingTaskbar = skip;
    _options.skipTaskbar(windowHandle(), skip);
}
