#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QVariant>
#include <QWidget>
// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <coroutine>

#include <qcoro/qcorotask.h>
#endif

/// How a modal route dims what lies beneath it.
struct DialogOptions {
    /// Opacity of the black barrier, 0 to 1.
    qreal barrierOpacity = 0.75;
    /// Whether a click on the barrier closes the dialog with no value.
    bool barrierDismissible = true;
    /// Take the keyboard focus away from the current widget before opening, so that it is
    /// not given back when the dialog closes.
    bool unfocusFirst = true;
};

/// The stack of routes inside the main window: the home route at the bottom, full-window
/// pages pushed over it, and modal dialogs over a black barrier.
///
/// - Routes fill the navigator. A page hides the routes beneath it; a dialog leaves them
///   visible under its barrier, which absorbs every pointer event.
/// - A dialog's content fills the barrier. A mouse press that no widget of the dialog
///   accepts reaches the barrier, so a dialog accepts presses on its own face (FormDialog
///   does) and leaves the empty area around it to the barrier.
/// - "Close" (`maybePop`) pops the top route only while more than one route is left.
/// - The keyboard focus moves into a new route; Tab stays within the top route; when a
///   route closes, the focus returns to the widget that had it before the route opened.
/// - Every route can be awaited: the future completes with the value the route was
///   popped with, or with none. After a pop it resumes from the event loop, once the pop
///   has finished; when the navigator is destroyed, every caller still waiting resumes at
///   once, inside the destructor, with the value its route was popped with (a pop just
///   before) or none (a route still open), and must then touch nothing of the navigator. A navigator being destroyed
///   opens no route: it deletes the content and completes with none.
class Navigator : public QWidget {
    Q_OBJECT

public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    /// The navigator that holds CONTEXT (CONTEXT itself, an ancestor, or the one inside
    /// CONTEXT's window); nullptr when there is none.
    static Navigator* of(const QWidget* context);
    /// Clears the keyboard focus of CONTEXT's window.
    static void unfocus(const QWidget* context);

    /// Installs HOME as the bottom route. Only the first call has an effect.
    void setHome(QWidget* home);

    /// Pushes PAGE over everything; the navigator owns it from now on. With
    /// TRANSITION_MS > 0 it slides in from the right (and out again when popped).
    void push(QWidget* page, int transitionMs = 0);
    /// As push(), completing with the page's pop value.
    QCoro::Task<std::optional<QVariant>> pushForResult(QWidget* page, int transitionMs = 0);

    /// Opens DIALOG as a modal route and completes with the value it was closed with, or
    /// none after a barrier click or a pop without a value.
    QCoro::Task<std::optional<QVariant>> showDialog(QWidget* dialog, DialogOptions options = {});
    /// As showDialog(); a value that does not convert to T counts as none.
    template <typename T>
    QCoro::Task<std::optional<T>> showDialogFor(QWidget* dialog, DialogOptions options = {})
    {
        const std::optional<QVariant> value = co_await showDialog(dialog, options);
        if (value && value->isValid() && value->canConvert<T>()) {
            co_return value->value<T>();
        }
        co_return std::nullopt;
    }

    /// Whether more than one route is left.
    bool canPop() const { return _routes.size() > 1; }
    /// "Close": pops the top route with RESULT when canPop(); otherwise does nothing.
    /// Returns whether a route was popped.
    bool maybePop(std::optional<QVariant> result = std::nullopt);
    /// Closes the route showing CONTENT wherever it is in the stack (not the home route),
    /// for a screen that closes itself. Returns whether it was open.
    bool removeRoute(const QWidget* content, std::optional<QVariant> result = std::nullopt);

    int routeCount() const { return int(_routes.size()); }
    /// The widget given to setHome/push/showDialog for the top route.
    QWidget* topRoute() const;
    /// Whether CONTENT is the widget of an open route.
    bool isOpen(const QWidget* content) const;
    /// The barrier widget of the top route when it is a dialog (for tests and overlays).
    QWidget* topBarrier() const;

signals:
    /// A route was pushed or popped.
    void routesChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    struct Completion {
        std::optional<QVariant> result;
        bool done = false;
        std::coroutine_handle<> waiter;
        /// Stores VALUE; whether a caller waits to be resumed.
        bool complete(std::optional<QVariant> value);
        void resume();
    };
    struct Awaiter {
        std::shared_ptr<Completion> completion;
        bool await_ready() const noexcept { return completion->done; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { completion->waiter = handle; }
        std::optional<QVariant> await_resume() const { return completion->result; }
    };
    enum class Kind { home, page, dialog };
    struct Route {
        Kind kind;
        QPointer<QWidget> content;
        QPointer<QWidget> frame; // the barrier of a dialog, the content otherwise
        QPointer<QWidget> focusBefore;
        std::shared_ptr<Completion> completion;
        int transitionMs = 0;
    };

    std::shared_ptr<Completion> addRoute(Kind kind, QWidget* content, QWidget* frame,
                                         int transitionMs, bool unfocusFirst);
    void popAt(size_t index, std::optional<QVariant> result);
    void finish(const std::shared_ptr<Completion>& completion, std::optional<QVariant> result);
    void updateVisibility();
    void onContentDestroyed(QObject* content);

    std::vector<Route> _routes;
    // Completed routes whose callers are still to be resumed from the event loop.
    std::vector<std::shared_ptr<Completion>> _resuming;
    bool _closing = false;
};
