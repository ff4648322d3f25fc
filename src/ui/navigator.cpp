#include "navigator.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace {

// The dimming layer of a dialog route. Its content fills it; presses that the content
// does not accept arrive here.
class ModalBarrier : public QWidget {
public:
    ModalBarrier(QWidget* content, const DialogOptions& options, std::function<void()> dismiss,
                 QWidget* parent)
        : QWidget(parent), _content(content), _options(options), _dismiss(std::move(dismiss))
    {
        setObjectName(QStringLiteral("modalBarrier"));
        content->setParent(this);
        content->show();
    }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        if (_content) {
            _content->setGeometry(rect());
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, qRound(255 * qBound(0.0, _options.barrierOpacity, 1.0))));
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        _pressed = event->button() == Qt::LeftButton;
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        event->accept();
        const bool wasPressed = std::exchange(_pressed, false);
        if (wasPressed && _options.barrierDismissible && rect().contains(event->position().toPoint())) {
            _dismiss();
        }
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }

private:
    QPointer<QWidget> _content;
    DialogOptions _options;
    std::function<void()> _dismiss;
    bool _pressed = false;
};

void slide(QWidget* frame, int from, int to, int durationMs, std::function<void()> done)
{
    auto* animation = new QVariantAnimation(frame);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(durationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(animation, &QVariantAnimation::valueChanged, frame,
                     [frame](const QVariant& x) { frame->move(x.toInt(), 0); });
    QObject::connect(animation, &QVariantAnimation::finished, frame, std::move(done));
    frame->move(from, 0);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace

bool Navigator::Completion::complete(std::optional<QVariant> value)
{
    if (done) {
        return false;
    }
    done = true;
    result = std::move(value);
    return bool(waiter);
}

void Navigator::Completion::resume()
{
    if (const std::coroutine_handle<> handle = std::exchange(waiter, {})) {
        handle.resume();
    }
}

Navigator::Navigator(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("navigator"));
}

Navigator::~Navigator()
{
    // The callers still waiting resume here and now: once the event loop has stopped (the
    // window goes when the program ends), a resume queued to it would never run and their
    // coroutines would stay suspended. The routes are taken out first, so that a resumed
    // caller finds none open, and no new one opens.
    _closing = true;
    std::vector<Route> routes = std::exchange(_routes, {});
    std::vector<std::shared_ptr<Completion>> waiting = std::exchange(_resuming, {});
    for (Route& route : routes) {
        if (route.content) {
            disconnect(route.content, nullptr, this, nullptr);
        }
        if (route.completion->complete(std::nullopt)) {
            waiting.push_back(route.completion);
        }
    }
    for (const std::shared_ptr<Completion>& completion : waiting) {
        completion->resume();
    }
}

void Navigator::finish(const std::shared_ptr<Completion>& completion, std::optional<QVariant> result)
{
    if (!completion->complete(std::move(result))) {
        return;
    }
    // The caller goes on once the pop has finished, from the event loop; if this navigator
    // goes away first, its destructor resumes the caller instead.
    _resuming.push_back(completion);
    QPointer<Navigator> self(this);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, completion] {
            if (self) {
                std::erase(self->_resuming, completion);
            }
            completion->resume();
        },
        Qt::QueuedConnection);
}

Navigator* Navigator::of(const QWidget* context)
{
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* navigator = qobject_cast<Navigator*>(const_cast<QWidget*>(w))) {
            return navigator;
        }
    }
    return context ? context->window()->findChild<Navigator*>() : nullptr;
}

void Navigator::unfocus(const QWidget* context)
{
    QWidget* focused = context ? context->window()->focusWidget() : QApplication::focusWidget();
    if (focused) {
        focused->clearFocus();
    }
}

void Navigator::setHome(QWidget* home)
{
    if (!_routes.empty() || !home) {
        return;
    }
    addRoute(Kind::home, home, home, 0, false);
}

void Navigator::push(QWidget* page, int transitionMs)
{
    if (page && _closing) {
        delete page;
    } else if (page) {
        addRoute(Kind::page, page, page, transitionMs, false);
    }
}

QCoro::Task<std::optional<QVariant>> Navigator::pushForResult(QWidget* page, int transitionMs)
{
    if (!page) {
        co_return std::nullopt;
    }
    if (_closing) {
        delete page;
        co_return std::nullopt;
    }
    // A named awaiter, never a braced temporary inside co_await: g++ 12 destroys such a
    // temporary twice, releasing the route's completion once too often.
    Awaiter closed{addRoute(Kind::page, page, page, transitionMs, false)};
    std::optional<QVariant> result = co_await closed;
    co_return result;
}

QCoro::Task<std::optional<QVariant>> Navigator::showDialog(QWidget* dialog, DialogOptions options)
{
    if (!dialog) {
        co_return std::nullopt;
    }
    if (_closing) {
        delete dialog;
        co_return std::nullopt;
    }
    QPointer<Navigator> self(this);
    auto* barrier = new ModalBarrier(
        dialog, options,
        [self, dialog] {
            if (self) {
                self->removeRoute(dialog);
            }
        },
        this);
    Awaiter closed{addRoute(Kind::dialog, dialog, barrier, 0, options.unfocusFirst)};
    std::optional<QVariant> result = co_await closed;
    co_return result;
}

std::shared_ptr<Navigator::Completion> Navigator::addRoute(Kind kind, QWidget* content, QWidget* frame,
                                                           int transitionMs, bool unfocusFirst)
{
    QWidget* focused = window()->focusWidget();
    QPointer<QWidget> focusBefore;
    if (unfocusFirst) {
        if (focused) {
            focused->clearFocus();
        }
    } else if (focused && isAncestorOf(focused)) {
        focusBefore = focused;
    }

    Route route{kind, content, frame, focusBefore, std::make_shared<Completion>(), transitionMs};
    frame->setParent(this);
    frame->setGeometry(rect());
    frame->show();
    frame->raise();
    connect(content, &QObject::destroyed, this, &Navigator::onContentDestroyed);
    _routes.push_back(route);

    if (transitionMs > 0 && kind == Kind::page) {
        QPointer<Navigator> self(this);
        slide(frame, width(), 0, transitionMs, [self] {
            if (self) {
                self->updateVisibility();
            }
        });
    } else {
        updateVisibility();
    }
    frame->setFocus(Qt::OtherFocusReason);
    emit routesChanged();
    return route.completion;
}

bool Navigator::maybePop(std::optional<QVariant> result)
{
    if (!canPop()) {
        return false;
    }
    popAt(_routes.size() - 1, std::move(result));
    return true;
}

bool Navigator::removeRoute(const QWidget* content, std::optional<QVariant> result)
{
    for (size_t i = 1; i < _routes.size(); ++i) {
        if (_routes[i].content == content) {
            popAt(i, std::move(result));
            return true;
        }
    }
    return false;
}

void Navigator::popAt(size_t index, std::optional<QVariant> result)
{
    Route route = _routes[index];
    _routes.erase(_routes.begin() + qsizetype(index));
    if (route.content) {
        disconnect(route.content, &QObject::destroyed, this, &Navigator::onContentDestroyed);
    }
    updateVisibility();

    const bool wasTop = index == _routes.size();
    if (wasTop) {
        if (route.focusBefore && route.focusBefore->isVisible()) {
            route.focusBefore->setFocus(Qt::OtherFocusReason);
        } else if (!_routes.empty() && _routes.back().frame) {
            _routes.back().frame->setFocus(Qt::OtherFocusReason);
        }
    }

    if (QWidget* frame = route.frame) {
        if (route.transitionMs > 0 && route.kind == Kind::page && frame->isVisible()) {
            frame->setAttribute(Qt::WA_TransparentForMouseEvents);
            slide(frame, frame->x(), width(), route.transitionMs, [frame] { frame->deleteLater(); });
        } else {
            frame->hide();
            frame->deleteLater();
        }
    }
    finish(route.completion, std::move(result));
    emit routesChanged();
}

void Navigator::onContentDestroyed(QObject* content)
{
    for (size_t i = 0; i < _routes.size(); ++i) {
        if (static_cast<QObject*>(_routes[i].content.data()) == content || !_routes[i].content) {
            Route route = _routes[i];
            _routes.erase(_routes.begin() + qsizetype(i));
            if (route.frame && route.frame != content) {
                route.frame->deleteLater();
            }
            finish(route.completion, std::nullopt);
            updateVisibility();
            emit routesChanged();
            return;
        }
    }
}

void Navigator::updateVisibility()
{
    // Everything beneath the topmost page (or the home route) is covered and hidden.
    size_t firstVisible = 0;
    for (size_t i = _routes.size(); i-- > 0;) {
        if (_routes[i].kind != Kind::dialog) {
            firstVisible = i;
            break;
        }
    }
    for (size_t i = 0; i < _routes.size(); ++i) {
        if (QWidget* frame = _routes[i].frame) {
            frame->setVisible(i >= firstVisible);
        }
    }
}

QWidget* Navigator::topRoute() const
{
    return _routes.empty() ? nullptr : _routes.back().content.data();
}

bool Navigator::isOpen(const QWidget* content) const
{
    for (const Route& route : _routes) {
        if (route.content == content) {
            return true;
        }
    }
    return false;
}

QWidget* Navigator::topBarrier() const
{
    if (_routes.empty() || _routes.back().kind != Kind::dialog) {
        return nullptr;
    }
    return _routes.back().frame;
}

void Navigator::resizeEvent(QResizeEvent*)
{
    for (const Route& route : _routes) {
        if (route.frame) {
            route.frame->setGeometry(rect());
        }
    }
}

bool Navigator::focusNextPrevChild(bool next)
{
    QWidget* top = _routes.empty() ? nullptr : _routes.back().frame.data();
    if (!top) {
        return QWidget::focusNextPrevChild(next);
    }
    QWidget* start = window()->focusWidget();
    if (!start || (start != top && !top->isAncestorOf(start))) {
        start = top;
    }
    // Walk the window's focus chain, keeping to the widgets of the top route.
    QWidget* w = start;
    for (int guard = 0; guard < 100000; ++guard) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (!w || w == start) {
            break;
        }
        if (top->isAncestorOf(w) && w->isVisibleTo(top) && w->isEnabled() &&
            (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return false;
}
