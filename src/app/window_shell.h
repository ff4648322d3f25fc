#pragma once

#include <chrono>
#include <functional>

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

class QMenu;

class MyApp;
class StateObjects;

/// The one main window around MyApp, and the tray icon. Closing the window hides it to the
/// tray and out of the taskbar; a left click on the tray icon brings it back; the tray
/// menu's "Quit" is the only way out. Where the desktop has no tray, closing minimises the
/// window to the taskbar instead, so the user can always come back and quit.
class WindowShell : public QWidget {
    Q_OBJECT

public:
    struct Options {
        /// Pause between "Quit" and the end of the process.
        std::chrono::milliseconds quitDelay{std::chrono::seconds(1)};
        /// Ends the process; QCoreApplication::exit(0) by default.
        std::function<void()> exit;
        /// Whether the desktop shows tray icons now; QSystemTrayIcon's answer by default.
        std::function<bool()> trayAvailable;
        /// Takes the window out of the taskbar or back; the platform's way by default.
        std::function<void(QWindow*, bool)> skipTaskbar;
    };

    explicit WindowShell(StateObjects& state, QWidget* parent = nullptr) : WindowShell(state, {}, parent) {}
    WindowShell(StateObjects& state, Options options, QWidget* parent = nullptr);
    ~WindowShell() override;

    /// Shows the window centred on its screen and gives it the focus.
    void showAndFocus();
    /// The tray's left click and a second start: restores, raises and focuses the window.
    void restore();
    /// The tray menu's "Quit": starts the disconnect, removes the tray icon, minimises the
    /// window and ends the process after the quit delay.
    void quit();

    MyApp* app() const { return _app; }
    QSystemTrayIcon* tray() const { return _tray; }
    QMenu* trayMenu() const { return _menu; }
    bool isSkippingTaskbar() const { return _skippingTaskbar; }

    static constexpr int initialWidth = 393;
    static constexpr int initialHeight = 752;
    static constexpr int minimumWidth = 393;
    static constexpr int minimumHeight = 600;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setSkipTaskbar(bool skip);

    StateObjects& _state;
    Options _options;
    MyApp* _app;
    QPointer<QSystemTrayIcon> _tray;
    QMenu* _menu;
    bool _skippingTaskbar = false;
    bool _quitting = false;
};
