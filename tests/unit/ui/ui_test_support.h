#pragma once

#include <memory>
#include <optional>

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <qcoro/qcorotask.h>

#include "navigator.h"

/// A main window of the given size holding a navigator with a plain home route.
struct TestWindow {
    QWidget window;
    Navigator* navigator;
    QWidget* home;

    explicit TestWindow(int width = 393, int height = 752)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = new Navigator(&window);
        layout->addWidget(navigator);
        home = new QWidget;
        home->setObjectName("home");
        home->setAutoFillBackground(true);
        QPalette palette = home->palette();
        palette.setColor(QPalette::Window, Qt::white);
        home->setPalette(palette);
        navigator->setHome(home);
        window.resize(width, height);
    }

    bool showActive()
    {
        window.show();
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }

    QWindow* handle() { return window.windowHandle(); }

    /// A click as the user makes it: through the window, at WIDGET's centre (or POS in it).
    void click(QWidget* widget, std::optional<QPoint> pos = std::nullopt)
    {
        const QPoint local = pos.value_or(widget->rect().center());
        QTest::mouseClick(handle(), Qt::LeftButton, {}, widget->mapTo(&window, local));
    }
    void clickWindowAt(QPoint pos) { QTest::mouseClick(handle(), Qt::LeftButton, {}, pos); }
};

/// Awaits TASK in the background; the returned slot is filled when it completes. The slot
/// is shared, so a task that completes after the test has moved on writes nothing stale.
template <typename T>
std::shared_ptr<std::optional<T>> awaitLater(QCoro::Task<T> task)
{
    auto slot = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
        *out = co_await std::move(t);
    }(std::move(task), slot);
    return slot;
}

/// As awaitLater() for a task without a result: the flag turns true when it completes.
inline std::shared_ptr<bool> awaitLater(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> t, std::shared_ptr<bool> out) -> QCoro::Task<void> {
        co_await std::move(t);
        *out = true;
    }(std::move(task), done);
    return done;
}
