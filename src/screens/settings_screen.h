#pragma once

#include <functional>

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "controls.h"
#include "screen_support.h"

#include <QLabel>
class QVBoxLayout;
class StateObjects;

/// One option of a settings section: a radio image and a label in a 42-pixel row. The
/// whole row is one button (hover takes the focus; click or keyboard activation chooses);
/// the label is framed by dots while the row has the focus.
class MySetting : public BevelControl {
    Q_OBJECT

public:
    MySetting(const QString& label, bool selected, Action action, QWidget* parent = nullptr);

    QString label() const { return _label; }
    void setLabel(const QString& label);
    bool isSelected() const { return _selected; }
    void setSelected(bool selected);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QRect labelRect() const;

    QString _label;
    bool _selected;
};

/// A framed section: a navy header bar with the title above its children.
class SettingsSection : public QWidget {
    Q_OBJECT

public:
    SettingsSection(const QString& title, Qt::Alignment childAlignment, QWidget* parent = nullptr);

    QString title() const { return _title; }
    void setTitle(const QString& title);
    void addChild(QWidget* child);
    QVBoxLayout* body() const { return _body; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _title;
    Qt::Alignment _alignment;
    QVBoxLayout* _body;
};

/// The settings page: language, connection mode and beta channel, and the return to the
/// stable version while a beta runs. Every choice goes to the state object that owns it;
/// each section follows its owner's notifications.
class SettingsScreen : public BluePage {
    Q_OBJECT

public:
    explicit SettingsScreen(StateObjects& state, QWidget* parent = nullptr);

    SettingsSection* languageSection() const { return _language; }
    SettingsSection* modeSection() const { return _mode; }
    SettingsSection* betaSection() const { return _beta; }
    /// The "return" button, or nullptr while the return to stable is not offered.
    MyButton* returnButton() const { return _returnButton; }
    QLabel* returnText() const { return _returnText; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void retranslate();
    void updateMode();
    void updateBeta();
    void openReturnToStable();

    StateObjects& _state;
    QWidget* _column;
    SettingsSection* _language;
    SettingsSection* _mode;
    SettingsSection* _beta;
    QList<MySetting*> _languageRows;
    MySetting* _vpnRow;
    MySetting* _proxyRow;
    MySetting* _receiveRow;
    MySetting* _notReceiveRow;
    QPointer<QLabel> _returnText;
    QPointer<MyButton> _returnButton;
    MyButtonB* _closeButton;
};
