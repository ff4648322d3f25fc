#include "screen_support.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "assets.h"
#include "style.h"

BluePage::BluePage(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void BluePage::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::desktop));
}

AssetPicture::AssetPicture(const QString& assetPath, QWidget* parent) : QWidget(parent), _path(assetPath)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AssetPicture::paintEvent(QPaintEvent*)
{
    const QPixmap image = Assets::scaled(_path, size(), devicePixelRatioF());
    if (image.isNull()) {
        return;
    }
    QPainter painter(this);
    const QSizeF shown = QSizeF(image.size()) / image.devicePixelRatio();
    painter.drawPixmap(QPointF(width() - shown.width(), height() - shown.height()), image);
}

PageTopBar::PageTopBar(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(76);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(10);
    row->addStretch(1);
}

void PageTopBar::addButton(QWidget* button)
{
    static_cast<QHBoxLayout*>(layout())->addWidget(button, 0, Qt::AlignBottom);
}

QScrollArea* makePlainScrollArea(QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

void setPlainContent(QScrollArea* scroll, QWidget* content)
{
    scroll->setWidget(content);
    content->setAutoFillBackground(false);
}
