#include "form_dialog.h"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "assets.h"
#include "controls.h"
#include "painters.h"
#include "retro_style.h"
#include "style.h"

void closeRoute(const QWidget* context, std::optional<QVariant> result)
{
    if (Navigator* navigator = Navigator::of(context)) {
        navigator->maybePop(std::move(result));
    }
}

// ---------------------------------------------------------------------------------------

namespace {
constexpr int headerHeight = 36;
constexpr int closeButtonSize = 28;
} // namespace

FormHeader::FormHeader(const QString& title, std::optional<QString> iconPath, int iconHeight,
                       bool closeButton, bool centredTitle, QWidget* parent)
    : QWidget(parent), _title(title), _iconPath(std::move(iconPath)), _iconHeight(iconHeight),
      _centred(centredTitle)
{
    setFixedHeight(headerHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (closeButton) {
        _closeButton = new MyButtonC(QStringLiteral("assets/close.webp"),
                                     [this] { closeRoute(this); }, false, this);
        _closeButton->setObjectName(QStringLiteral("formHeaderClose"));
    }
}

void FormHeader::setTitle(const QString& title)
{
    _title = title;
    update();
}

void FormHeader::resizeEvent(QResizeEvent*)
{
    if (_closeButton) {
        _closeButton->move(width() - 3 - closeButtonSize, (height() - closeButtonSize) / 2);
    }
}

void FormHeader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::titleBar));

    const int left = 5;
    const int right = width() - (_closeButton ? 40 : 10);
    const int room = std::max(0, right - left);

    QPixmap icon;
    QSize iconSize;
    if (_iconPath) {
        icon = Assets::pixmap(*_iconPath);
        if (!icon.isNull() && icon.height() > 0) {
            iconSize = QSize(qRound(qreal(icon.width()) * _iconHeight / icon.height()), _iconHeight);
        }
    }
    const int iconPart = icon.isNull() ? 0 : iconSize.width() + 10;

    const TextStyle style = dialogTitleStyle();
    const QFont font = style.font();
    const QFontMetrics metrics(font);
    const QString shown = metrics.elidedText(_title, Qt::ElideRight, std::max(0, room - iconPart));
    const int rowWidth = std::min(room, iconPart + metrics.horizontalAdvance(shown));
    const int x = _centred ? left + (room - rowWidth) / 2 : left;

    if (!icon.isNull()) {
        Assets::draw(painter, *_iconPath, QRect(QPoint(x, (height() - iconSize.height()) / 2), iconSize));
    }
    painter.setFont(font);
    painter.setPen(style.color);
    painter.drawText(QRect(x + iconPart, 0, rowWidth - iconPart, height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// ---------------------------------------------------------------------------------------

DialogContent::DialogContent(std::optional<QString> message, QWidget* extra,
                             const QList<FormDialogButton>& buttons, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addSpacing(20);
    if (message) {
        _message = new QLabel(*message, this);
        _message->setObjectName(QStringLiteral("dialogMessage"));
        _message->setWordWrap(true);
        _message->setAlignment(Qt::AlignJustify | Qt::AlignTop);
        _message->setTextFormat(Qt::PlainText);
        _message->setFont(TextStyle{QColor(Qt::black), 14, 400, QStringLiteral("robotoMono")}.font());
        QPalette palette = _message->palette();
        palette.setColor(QPalette::WindowText, Qt::black);
        _message->setPalette(palette);
        _message->setContentsMargins(20, 0, 20, 0);
        column->addWidget(_message);
    }
    if (extra) {
        column->addWidget(extra);
    }
    if (buttons.isEmpty()) {
        column->addSpacing(20);
        return;
    }
    column->addSpacing(20);
    for (const FormDialogButton& b : buttons) {
        auto* button = new MyButton(b.label, b.action, this);
        auto* row = new QHBoxLayout();
        row->setContentsMargins(20, 0, 20, 5);
        row->addWidget(button, 0, Qt::AlignHCenter);
        column->addLayout(row);
        _buttons.append(button);
    }
    column->addSpacing(5);
}

// ---------------------------------------------------------------------------------------

namespace {

// The visible frame: grey, raised bevel, keeps presses away from the barrier.
class DialogFace : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgba(KorvaColors::face));
        BorderPainter::paint(painter, size());
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

constexpr int sideMargin = 20;
constexpr int maxFaceWidth = 400;
constexpr int padding = 3;

} // namespace

FormDialog::FormDialog(const QString& title, std::optional<QString> iconPath, QWidget* content,
                       bool closeButton, bool centredTitle, QWidget* parent)
    : QWidget(parent), _content(content)
{
    _face = new DialogFace(this);
    _face->setObjectName(QStringLiteral("dialogFace"));
    _scroll = new QScrollArea(_face);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    RetroScrollBarStyle::apply(_scroll);
    _scroll->setWidgetResizable(true);
    QPalette palette = _scroll->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(KorvaColors::face));
    palette.setColor(QPalette::Base, QColor::fromRgba(KorvaColors::face));
    _scroll->setPalette(palette);
    _scroll->viewport()->setPalette(palette);

    _column = new QWidget();
    _column->setPalette(palette);
    auto* layout = new QVBoxLayout(_column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _header = new FormHeader(title, std::move(iconPath), 24, closeButton, centredTitle, _column);
    layout->addWidget(_header);
    if (_content) {
        layout->addWidget(_content);
    }
    _scroll->setWidget(_column);
    _column->installEventFilter(this);
}

QCoro::Task<std::optional<QVariant>> FormDialog::show(QWidget* context, QWidget* dialog)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator) {
        delete dialog;
        co_return std::nullopt;
    }
    co_return co_await navigator->showDialog(dialog, DialogOptions{0.75, true, true});
}

void FormDialog::setContent(QWidget* content)
{
    if (_content || !content) {
        return;
    }
    _content = content;
    _column->layout()->addWidget(content);
}

void FormDialog::setVerticalMargin(int margin)
{
    _verticalMargin = margin;
    updateGeometry();
    layoutFace();
}

int FormDialog::columnHeight(int columnWidth) const
{
    _column->layout()->activate();
    return _column->hasHeightForWidth() ? _column->heightForWidth(columnWidth)
                                        : _column->sizeHint().height();
}

QSize FormDialog::sizeHint() const
{
    const int faceWidth = maxFaceWidth;
    return {faceWidth + 2 * sideMargin,
            columnHeight(faceWidth - 2 * padding) + 2 * padding + 2 * _verticalMargin};
}

void FormDialog::resizeEvent(QResizeEvent*)
{
    layoutFace();
}

bool FormDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _column && event->type() == QEvent::LayoutRequest) {
        layoutFace();
    }
    return QWidget::eventFilter(watched, event);
}

void FormDialog::layoutFace()
{
    const int faceWidth = std::clamp(width() - 2 * sideMargin, 0, maxFaceWidth);
    const int available = std::max(0, height() - 2 * _verticalMargin);
    const int wanted = columnHeight(faceWidth - 2 * padding) + 2 * padding;
    const int faceHeight = std::min(wanted, available);
    // Decided here rather than by the scroll area: a scroll bar that appears once narrows the
    // column, which then needs more height and would keep the bar even where all fits.
    _scroll->setVerticalScrollBarPolicy(wanted > available ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    _face->setGeometry((width() - faceWidth) / 2, _verticalMargin + (available - faceHeight) / 2,
                       faceWidth, faceHeight);
    _scroll->setGeometry(_face->rect().adjusted(padding, padding, -padding, -padding));
}
