#include "gallery.h"

#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "gallery_run.h"
#include "locale_custom.h"
#include "navigator.h"
#include "style.h"

QString GalleryContext::text(const QString& key) const
{
    return _locale.text(key);
}

namespace {

void settle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Opens DIALOG on NAVIGATOR the way the program does, without waiting for it to close.
QCoro::Task<void> openDialog(Navigator* navigator, QWidget* dialog)
{
    co_await navigator->showDialog(dialog, DialogOptions{0.75, true, true});
}

// The states that a still picture cannot reach by itself: the child named "galleryFocus"
// gets the keyboard focus (its dotted rectangle), "galleryPress" a held mouse button.
void prepareStates(QWidget& window)
{
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    if (auto* focus = window.findChild<QWidget*>(QStringLiteral("galleryFocus"))) {
        focus->setFocus(Qt::OtherFocusReason);
    }
    for (QWidget* pressed : window.findChildren<QWidget*>(QStringLiteral("galleryPress"))) {
        const QPointF centre = QRectF(pressed->rect()).center();
        QMouseEvent press(QEvent::MouseButtonPress, centre, pressed->mapToGlobal(centre), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(pressed, &press);
    }
}

QImage render(const GalleryEntry& entry, GalleryContext& context)
{
    QWidget window;
    window.setWindowTitle(entry.name);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    window.resize(entry.size);
    if (entry.kind == GalleryEntry::Kind::panel) {
        layout->addWidget(entry.build(context));
        window.show();
    } else {
        auto* navigator = new Navigator(&window);
        auto* desktop = new QWidget;
        desktop->setAutoFillBackground(true);
        QPalette palette = desktop->palette();
        palette.setColor(QPalette::Window, QColor::fromRgba(KorvaColors::desktop));
        desktop->setPalette(palette);
        navigator->setHome(desktop);
        layout->addWidget(navigator);
        window.show();
        openDialog(navigator, entry.build(context));
    }
    settle(50);
    prepareStates(window);
    settle(50);
    const QImage image = window.grab().toImage();
    window.hide();
    return image;
}

// A picture that is one colour only means that nothing was drawn.
bool blank(const QImage& image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) {
            if (image.pixel(x, y) != first) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

int runGallery(const GalleryOptions& options)
{
    const qreal scale = options.scale.toDouble();
    const QString percent = QString::number(qRound(scale * 100));
    if (!QDir().mkpath(options.out)) {
        std::fprintf(stderr, "korva-gallery: cannot create %s\n", qPrintable(options.out));
        return 1;
    }
    LocaleCustom locale;
    const QList<GalleryEntry> entries = toolkitEntries() + screenEntries();
    int failures = 0;
    int written = 0;
    for (const auto& [code, table] : {std::pair{QStringLiteral("ru"), locale.russian()},
                                      std::pair{QStringLiteral("en"), locale.english()}}) {
        locale.changeLocale(table);
        GalleryContext context(locale);
        for (const GalleryEntry& entry : entries) {
            if (!options.only.isEmpty() && entry.name != options.only) {
                continue;
            }
            const QImage image = render(entry, context);
            const QString file = QStringLiteral("%1/%2.%3.%4.png").arg(options.out, entry.name, code, percent);
            if (!image.save(file)) {
                std::fprintf(stderr, "korva-gallery: cannot write %s\n", qPrintable(file));
                ++failures;
                continue;
            }
            ++written;
            if (options.check) {
                const QSize expected = entry.size * scale;
                if (blank(image) || (image.size() - expected).width() > 1 || (image.size() - expected).height() > 1 ||
                    (expected - image.size()).width() > 1 || (expected - image.size()).height() > 1) {
                    std::fprintf(stderr, "korva-gallery: %s is blank or %dx%d instead of %dx%d\n", qPrintable(file),
                                 image.width(), image.height(), expected.width(), expected.height());
                    ++failures;
                }
            }
        }
    }
    std::printf("korva-gallery: %d pictures at %s %% in %s\n", written, qPrintable(percent), qPrintable(options.out));
    return failures == 0 && written > 0 ? 0 : 1;
}
