#pragma once

#include <chrono>
#include <optional>

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "controls.h"
#include "screen_support.h"
#include "vpn_key.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QTimer;
class StateObjects;

/// The paste control beside the key field: a 103 x 50 light face with the paste image and
/// the word "paste". Hover takes the focus, leaving gives it up; a click runs the action
/// and drops the focus.
class PasteButton : public BevelControl {
    Q_OBJECT

public:
    explicit PasteButton(Action onPressed, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

/// A white one-line text field inside a frame that takes the keyboard focus by itself:
/// Enter or Select on the frame moves into the field after a short delay, Enter in the
/// field returns to the frame. The dots frame the field while either has the focus. An
/// optional key icon at the right end shows a colour (transparent hides it).
class FramedField : public QWidget {
    Q_OBJECT

public:
    /// How long the frame waits before it hands the focus to the field.
    static constexpr std::chrono::milliseconds enterDelay{100};

    explicit FramedField(bool withIcon, QWidget* parent = nullptr);

    QLineEdit* edit() const { return _edit; }
    void setHint(const QString& text, const QColor& color);
    QString hint() const;
    QColor hintColor() const { return _hintColor; }
    void setIconColor(const QColor& color);
    QColor iconColor() const { return _iconColor; }
    /// The frame or the field has the focus.
    bool isFocused() const;

signals:
    /// The frame or the field gained or lost the focus.
    void focusChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* _edit;
    bool _withIcon;
    QColor _iconColor = Qt::transparent;
    QColor _hintColor;
    QTimer* _enterTimer;
};

/// The page on which a key is added (without KEY) or edited (with KEY): the title field,
/// the access-key field checked while the user types, paste, save, delete and the QR
/// transfer. It closes itself after a save or a delete, or by its close button.
class KeyPageNew : public BluePage {
    Q_OBJECT

public:
    KeyPageNew(StateObjects& state, std::optional<VpnKeyNew> key, QWidget* parent = nullptr);

    /// Checks the key field's text; only the newest check decides the result.
    QCoro::Task<> validateVpnKey();
    /// The save button's action.
    QCoro::Task<> saveVpnKey();
    /// The delete button's action (only offered for an existing key).
    QCoro::Task<> removeVpnKey();
    /// The paste button's action: the clipboard's text into the key field, then a check.
    void paste();

    const std::optional<VpnKeyNew>& validatedKey() const { return _validatedKey; }
    bool isValid() const { return _isValid; }
    bool isValidating() const { return _isValidating; }

    FramedField* titleField() const { return _titleField; }
    FramedField* keyField() const { return _keyField; }
    PasteButton* pasteButton() const { return _pasteButton; }
    MyButton* saveButton() const { return _saveButton; }
    /// nullptr for a new key.
    MyButton* deleteButton() const { return _deleteButton; }
    /// nullptr when a key is edited.
    MyButtonB* qrButton() const { return _qrButton; }
    /// The decorative picture's height.
    int pictureHeight() const;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void refresh();
    void close();
    bool isConnectedKey() const;
    void placePicture();

    StateObjects& _state;
    std::optional<VpnKeyNew> _key;
    std::optional<VpnKeyNew> _validatedKey;
    bool _isValid = false;
    bool _isValidating = false;
    bool _busy = false;
    quint64 _check = 0;

    LinksBuyLink _buyLink;
    ConnectionDisconnector _disconnector;

    AssetPicture* _picture;
    QWidget* _column;
    FramedField* _titleField;
    FramedField* _keyField;
    PasteButton* _pasteButton;
    MyButton* _saveButton;
    MyButton* _deleteButton = nullptr;
    MyButtonB* _qrButton = nullptr;
};
