#pragma once

#include <chrono>
#include <memory>

#include <QPointer>
#include <QString>
#include <QWidget>
// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "screen_support.h"

class FormHeader;
class Pauses;
class QLabel;
class ProgressRing;
class StateObjects;

/// A QR code of TEXT, drawn at the widget's size.
class QrCodeView : public QWidget {
    Q_OBJECT

public:
    QrCodeView(const QString& text, int size, QWidget* parent = nullptr);
    QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _text;
};

/// Receives a key from another device: shows a QR code of a one-time transfer code,
/// registers the code with the service and polls until the key arrives, then adds it. It
/// closes itself when the key is added or on an error; once closed, it sends nothing more
/// and adds nothing. Destroying the screen during the wait between two polls ends the
/// transfer there and then.
class QrAddingKeyScreen : public BluePage {
    Q_OBJECT

public:
    struct Options {
        /// The wait after each "not yet" answer before the next poll.
        std::chrono::milliseconds pollDelay{std::chrono::seconds(2)};
    };

    explicit QrAddingKeyScreen(StateObjects& state, QWidget* parent = nullptr)
        : QrAddingKeyScreen(state, Options{}, parent)
    {
    }
    QrAddingKeyScreen(StateObjects& state, Options options, QWidget* parent = nullptr);
    ~QrAddingKeyScreen() override;

    /// The transfer code: SHA-512 of a random fraction, the local date and time and another
    /// random fraction, as 128 lowercase hexadecimal characters.
    static QString makeTransferCode();

    QString transferCode() const { return _code; }
    QrCodeView* qrCode() const { return _qr; }
    /// Whether the transfer is still waiting for the other device.
    bool isWaiting() const { return _waiting; }
    /// Whether the transfer is in the pause between two polls.
    bool isBetweenPolls() const;
    /// How many transfers of all screens are still under way (their coroutines not ended).
    static int transfersRunning();

protected:
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QCoro::Task<> transfer();
    bool isOpen() const;
    void close();
    void setWaiting(bool waiting);

    StateObjects& _state;
    Options _options;
    QString _code;
    bool _started = false;
    bool _waiting = false;
    FormHeader* _header;
    QLabel* _description;
    QrCodeView* _qr;
    ProgressRing* _ring;
    QLabel* _waitText;
    QWidget* _panel;
    LinksBuyLink _buyLink;
    // The waits between polls, ended with the screen.
    std::unique_ptr<Pauses> _pauses;
};
