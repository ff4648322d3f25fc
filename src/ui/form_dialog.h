#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "navigator.h"

class QLabel;
class QScrollArea;
class MyButton;
class MyButtonC;

/// A button as callers describe it to the standard dialogs.
struct DialogButton {
    QString label;
    std::function<void()> action;
};

/// A button as DialogContent draws it (the standard dialogs wrap each DialogButton's action).
struct FormDialogButton {
    QString label;
    std::function<void()> action;
};

/// "Close": pops the top route of CONTEXT's navigator when it can pop, with RESULT.
void closeRoute(const QWidget* context, std::optional<QVariant> result = std::nullopt);

/// The navy title bar of a dialog or panel: an optional icon, the title in
/// dialogTitleStyle cut with an ellipsis, and an optional close button ("close").
class FormHeader : public QWidget {
    Q_OBJECT

public:
    FormHeader(const QString& title, std::optional<QString> iconPath, int iconHeight,
               bool closeButton, bool centredTitle, QWidget* parent = nullptr);

    QString title() const { return _title; }
    void setTitle(const QString& title);
    /// The close button, or nullptr when the header has none.
    MyButtonC* closeButton() const { return _closeButton; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QString _title;
    std::optional<QString> _iconPath;
    int _iconHeight;
    bool _centred;
    MyButtonC* _closeButton = nullptr;
};

/// The body of a dialog: an optional justified message, an optional extra view, and one
/// grey MyButton per button.
class DialogContent : public QWidget {
    Q_OBJECT

public:
    DialogContent(std::optional<QString> message, QWidget* extra, const QList<FormDialogButton>& buttons,
                  QWidget* parent = nullptr);

    QList<MyButton*> buttons() const { return _buttons; }
    /// The message label, or nullptr without a message.
    QLabel* messageLabel() const { return _message; }

private:
    QLabel* _message = nullptr;
    QList<MyButton*> _buttons;
};

/// The window frame of every dialog: centred with 20 pixels left and right, a grey face at
/// most 400 wide with the raised bevel and 3 pixels of padding, holding a vertically
/// scrolling column of a FormHeader (icon height 24) and the content. The widget itself
/// fills what it is given; presses on the face are accepted, presses around it are left to
/// the barrier beneath.
class FormDialog : public QWidget {
    Q_OBJECT

public:
    using QWidget::show; // the static show() below would hide it
    FormDialog(const QString& title, std::optional<QString> iconPath, QWidget* content,
               bool closeButton, bool centredTitle, QWidget* parent = nullptr);

    /// Opens DIALOG as a modal route of CONTEXT's navigator over a black barrier of 75 %
    /// that closes it with no value when clicked; the keyboard focus is taken away first.
    /// Completes with the value the dialog closed with, or none. Without a navigator the
    /// dialog is deleted and the result is none.
    static QCoro::Task<std::optional<QVariant>> show(QWidget* context, QWidget* dialog);
    template <typename T>
    static QCoro::Task<std::optional<T>> showFor(QWidget* context, QWidget* dialog)
    {
        const std::optional<QVariant> value = co_await show(context, dialog);
        if (value && value->isValid() && value->canConvert<T>()) {
            co_return value->value<T>();
        }
        co_return std::nullopt;
    }

    FormHeader* header() const { return _header; }
    QWidget* content() const { return _content; }
    /// The grey face (the visible frame).
    QWidget* face() const { return _face; }

    QSize sizeHint() const override;

protected:
    /// Room kept free above and below the face (ErrorDialog and InformDialog use 40).
    void setVerticalMargin(int margin);
    /// For dialogs that build their body after the frame: sets the content once.
    void setContent(QWidget* content);
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutFace();
    int columnHeight(int columnWidth) const;

    FormHeader* _header;
    QWidget* _content;
    QWidget* _face;
    QScrollArea* _scroll;
    QWidget* _column;
    int _verticalMargin = 0;
};
