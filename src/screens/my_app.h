#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class Navigator;
class MainPage;
class StateObjects;
class LocaleTable;

/// A full-size black layer of 70 % that takes every pointer event and, while it shows, the
/// keyboard (MyApp keeps the focus on it), so that nothing beneath it can be used.
class BlockingLayer : public QWidget {
    Q_OBJECT

public:
    explicit BlockingLayer(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

/// The root view: a navigator whose home route stacks the main page, the connection
/// overlay with the state text, the forbidden-version block and the key-migration overlay.
/// Each layer follows its state object; none rebuilds the main page. Once shown, it tells the
/// user what the settings store and the key store report about the settings file (a file
/// that cannot be read, a damaged one kept aside, changes that cannot be saved), each
/// notice once, in a warning dialog of its own.
class MyApp : public QWidget {
    Q_OBJECT

public:
    explicit MyApp(StateObjects& state, QWidget* parent = nullptr);

    Navigator* navigator() const { return _navigator; }
    MainPage* mainPage() const { return _mainPage; }
    BlockingLayer* connectionOverlay() const { return _connectionOverlay; }
    QLabel* connectionText() const { return _connectionText; }
    BlockingLayer* forbiddenBlock() const { return _forbiddenBlock; }
    BlockingLayer* migrationOverlay() const { return _migrationOverlay; }

private:
    void refreshConnection();
    void refreshForbidden();
    void refreshMigration();
    void layoutLayers();
    /// Keyboard focus FOCUS beneath the highest visible layer goes to that layer.
    void keepFocusAboveLayers(QWidget* focus);

    /// Takes the notices of the settings store and the key store and shows them in turn.
    void takeNotices();
    void showNextNotice();

    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

    StateObjects& _state;
    Navigator* _navigator;
    QWidget* _home;
    MainPage* _mainPage;
    BlockingLayer* _connectionOverlay;
    QLabel* _connectionText;
    BlockingLayer* _forbiddenBlock;
    QWidget* _forbiddenDialog = nullptr;
    QString _forbiddenUrl;
    const LocaleTable* _forbiddenLanguage = nullptr;
    BlockingLayer* _migrationOverlay;

    /// A notice waiting to be shown: a text of the table and what follows it.
    struct Notice {
        QString textKey;
        QString detail;
    };
    QList<Notice> _notices;
    bool _noticeOpen = false;
    bool _shown = false;
};
