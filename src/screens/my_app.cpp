#include "my_app.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <qcoro/qcorotask.h>

#include "app_state.h"
#include "app_version_provider.h"
#include "connection_provider.h"
#include "controls.h"
#include "error_dialog.h"
#include "main_page.h"
#include "navigator.h"
#include "new_version_dialog.h"
#include "preferences.h"
#include "preferences_notices.h"
#include "state_objects.h"
#include "style.h"
#include "vpn_keys_provider.h"

BlockingLayer::BlockingLayer(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_NoMousePropagation);
    hide();
}

void BlockingLayer::keyPressEvent(QKeyEvent* event)
{
    event->accept();  // no key goes on to the page
}

void BlockingLayer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, qRound(255 * 0.7)));
}

void BlockingLayer::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void BlockingLayer::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

void BlockingLayer::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
}

void BlockingLayer::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
}

void BlockingLayer::wheelEvent(QWheelEvent* event)
{
    event->accept();
}

MyApp::MyApp(StateObjects& state, QWidget* parent) : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("myApp"));
    // The first build looks the state objects up in this order, which creates them in it.
    AppState& appState = _state.appState();
    ConnectionProvider& connection = _state.connection();
    VpnKeysProvider& keys = _state.keys();
    AppVersionProvider& versions = _state.appVersion();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _navigator = new Navigator(this);
    layout->addWidget(_navigator);

    _home = new QWidget;
    _home->setObjectName(QStringLiteral("home"));
    _home->installEventFilter(this);
    _mainPage = new MainPage(_state, _home);

    // Connection overlay: ring, 20-pixel gap, state text.
    _connectionOverlay = new BlockingLayer(_home);
    _connectionOverlay->setObjectName(QStringLiteral("connectionOverlay"));
    auto* connectionColumn = new QVBoxLayout(_connectionOverlay);
    connectionColumn->addStretch(1);
    auto* ring = new ProgressRing(_connectionOverlay, Qt::white);
    ring->setFixedSize(40, 40);
    connectionColumn->addWidget(ring, 0, Qt::AlignHCenter);
    connectionColumn->addSpacing(20);
    _connectionText = new QLabel(_connectionOverlay);
    _connectionText->setFont(TextStyle{Qt::white, 20, 400, QStringLiteral("robotoMono")}.font());
    QPalette white = _connectionText->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    _connectionText->setPalette(white);
    _connectionText->setAlignment(Qt::AlignCenter);
    connectionColumn->addWidget(_connectionText, 0, Qt::AlignHCenter);
    connectionColumn->addStretch(1);

    // Forbidden-version block: the warning is built while it shows.
    _forbiddenBlock = new BlockingLayer(_home);
    _forbiddenBlock->setObjectName(QStringLiteral("forbiddenBlock"));
    _forbiddenBlock->setAccessibleName(QStringLiteral("forbidden version"));
    new QVBoxLayout(_forbiddenBlock);
    _forbiddenBlock->layout()->setContentsMargins(0, 0, 0, 0);

    // Key migration overlay: a ring only.
    _migrationOverlay = new BlockingLayer(_home);
    _migrationOverlay->setObjectName(QStringLiteral("migrationOverlay"));
    _migrationOverlay->setAccessibleName(QStringLiteral("moving keys"));
    auto* migrationColumn = new QVBoxLayout(_migrationOverlay);
    auto* migrationRing = new ProgressRing(_migrationOverlay, Qt::white);
    migrationRing->setFixedSize(40, 40);
    migrationColumn->addWidget(migrationRing, 0, Qt::AlignCenter);

    _navigator->setHome(_home);

    // A layer blocks the keyboard as well as the pointer: focus that moves beneath it (Tab)
    // goes back to it, so that no key reaches the page.
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { keepFocusAboveLayers(now); });

    connect(&connection, &ConnectionProvider::changed, this, &MyApp::refreshConnection);
    connect(&appState, &AppState::changed, this, &MyApp::refreshConnection);
    connect(&appState, &AppState::changed, this, &MyApp::refreshForbidden);
    connect(&versions, &AppVersionProvider::changed, this, &MyApp::refreshForbidden);
    connect(&keys, &VpnKeysProvider::changed, this, &MyApp::refreshMigration);
    connect(&keys, &VpnKeysProvider::changed, this, &MyApp::takeNotices);
    connect(Preferences::noticeSource(), &PreferencesNotices::noticeAdded, this,
            &MyApp::takeNotices);
    refreshConnection();
    refreshForbidden();
    refreshMigration();
}

void MyApp::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!_shown) {
        _shown = true;
        // After the first frame: what the stores found while the window was being built.
        QPointer<MyApp> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) {
                self->takeNotices();
            }
        });
    }
}

void MyApp::takeNotices()
{
    if (!_shown) {
        return;  // taken once the window shows
    }
    const auto native = [](const QString& path) { return QDir::toNativeSeparators(path); };
    for (const Preferences::Notice& notice : Preferences::takeNotices()) {
        switch (notice.kind) {
        case Preferences::Notice::Kind::openFailed:
            _notices.append({QStringLiteral("settingsNotOpened"),
                             QStringLiteral("\n\n") + native(notice.path) + u'\n' + notice.reason});
            break;
        case Preferences::Notice::Kind::damagedKept:
            _notices.append({QStringLiteral("settingsDamaged"), u'\n' + native(notice.path)});
            break;
        case Preferences::Notice::Kind::earlierKept:
            _notices.append({QStringLiteral("settingsFoundLater"), u'\n' + native(notice.path)});
            break;
        case Preferences::Notice::Kind::saveFailed:
            _notices.append(
                {QStringLiteral("settingsNotSaved"), QStringLiteral("\n\n") + notice.reason});
            break;
        }
    }
    if (_state.keys().takeDamagedListNotice()) {
        _notices.append(
            {QStringLiteral("keyListDamaged"), u'\n' + native(Preferences::filePath())});
    }
    showNextNotice();
}

void MyApp::showNextNotice()
{
    if (_noticeOpen || _notices.isEmpty()) {
        return;
    }
    _noticeOpen = true;
    const Notice notice = _notices.takeFirst();
    // In the language active when it shows.
    const LocaleCustom& locale = _state.appState().locale();
    auto* dialog = new ErrorDialog(locale, locale.text(notice.textKey) + notice.detail, true, true,
                                   {DialogButton{locale.text(QStringLiteral("close")), {}}});
    dialog->setObjectName(QStringLiteral("storageNotice"));
    QPointer<MyApp> self(this);
    QCoro::connect(FormDialog::show(this, dialog), this, [self](const std::optional<QVariant>&) {
        if (self) {
            self->_noticeOpen = false;
            self->showNextNotice();
        }
    });
}

bool MyApp::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _home && event->type() == QEvent::Resize) {
        layoutLayers();
    }
    return QWidget::eventFilter(watched, event);
}

void MyApp::layoutLayers()
{
    const QRect area = _home->rect();
    _mainPage->setGeometry(area);
    for (QWidget* layer : {static_cast<QWidget*>(_connectionOverlay), static_cast<QWidget*>(_forbiddenBlock),
                           static_cast<QWidget*>(_migrationOverlay)}) {
        layer->setGeometry(area);
    }
}

void MyApp::keepFocusAboveLayers(QWidget* focus)
{
    if (!focus || !_home->isAncestorOf(focus)) {
        return;  // a route above the home page (a dialog), or another window
    }
    // The layers stack in this order; the highest visible one holds the keyboard.
    BlockingLayer* top = nullptr;
    for (BlockingLayer* layer : {_connectionOverlay, _forbiddenBlock, _migrationOverlay}) {
        if (layer->isVisible()) {
            top = layer;
        }
    }
    if (!top || focus == top || top->isAncestorOf(focus)) {
        return;
    }
    // The layer's own control (the forbidden block's "update") when it has one.
    for (QWidget* child : top->findChildren<QWidget*>()) {
        if ((child->focusPolicy() & Qt::TabFocus) && child->isVisibleTo(top) && child->isEnabled()) {
            child->setFocus(Qt::TabFocusReason);
            return;
        }
    }
    top->setFocus(Qt::OtherFocusReason);
}

void MyApp::refreshConnection()
{
    QString key;
    switch (_state.connection().state()) {
    case ConnectionProviderState::connecting:
        key = QStringLiteral("connecting");
        break;
    case ConnectionProviderState::disconnecting:
        key = QStringLiteral("disconnecting");
        break;
    case ConnectionProviderState::reconnecting:
        key = QStringLiteral("reconnecting");
        break;
    default:
        break;
    }
    if (key.isEmpty()) {
        _connectionOverlay->hide();
        return;
    }
    const QString text = _state.appState().locale().text(key);
    _connectionText->setText(text);
    _connectionOverlay->setAccessibleName(text);
    if (!_connectionOverlay->isVisible()) {
        _connectionOverlay->show();
        _connectionOverlay->raise();
        _forbiddenBlock->raise();
        _migrationOverlay->raise();
        keepFocusAboveLayers(QApplication::focusWidget());
    }
}

void MyApp::refreshForbidden()
{
    AppVersionProvider& versions = _state.appVersion();
    const QString url = versions.isForbiddenVersion() ? versions.forbiddenVersionUpdateUrl() : QString();
    if (url.isEmpty()) {
        _forbiddenBlock->hide();
        delete _forbiddenDialog;
        _forbiddenDialog = nullptr;
        _forbiddenUrl.clear();
        return;
    }
    const LocaleTable* language = _state.appState().locale().currentLocale();
    if (_forbiddenDialog && url == _forbiddenUrl && language == _forbiddenLanguage) {
        return;
    }
    _forbiddenLanguage = language;
    delete _forbiddenDialog;
    _forbiddenUrl = url;
    const LocaleCustom& locale = _state.appState().locale();
    QWidget* self = this;
    const LocaleCustom* texts = &locale;
    _forbiddenDialog = new ErrorDialog(locale, locale.text(QStringLiteral("isForbiddenVersionDescr")), true, false,
                                       {DialogButton{locale.text(QStringLiteral("update")), [self, texts, url] {
                                           NewVersionDialog::show(self, *texts, url);
                                       }}},
                                       _forbiddenBlock);
    _forbiddenBlock->layout()->addWidget(_forbiddenDialog);
    if (!_forbiddenBlock->isVisible()) {
        _forbiddenBlock->show();
        _forbiddenBlock->raise();
        _migrationOverlay->raise();
        keepFocusAboveLayers(QApplication::focusWidget());
    }
}

void MyApp::refreshMigration()
{
    const bool migrating = _state.keys().isMigrating();
    if (migrating && !_migrationOverlay->isVisible()) {
        _migrationOverlay->show();
        _migrationOverlay->raise();
        keepFocusAboveLayers(QApplication::focusWidget());
    } else if (!migrating) {
        _migrationOverlay->hide();
    }
}
