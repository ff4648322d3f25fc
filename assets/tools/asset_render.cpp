// Renders SVG drawings into the raster assets the program loads (WebP, PNG, ICO).
//
// Usage: korva_asset_render [--png] LIST_FILE
// Each non-empty line of LIST_FILE: INPUT.svg <TAB> OUTPUT <TAB> WIDTH <TAB> HEIGHT [<TAB> circle]
// The output format follows the output's suffix, but with --png a .webp name gets PNG (the
// Windows build, whose Qt reads no WebP); "circle" clips the picture to a circle (the round
// flags). Any failure ends the program with status 1.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QTextStream>

#include <cstdio>

namespace {

bool render(const QString& input, const QString& output, QSize size, bool circle, bool png)
{
    QSvgRenderer renderer(input);
    if (!renderer.isValid()) {
        std::fprintf(stderr, "cannot read SVG %s\n", qPrintable(input));
        return false;
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (circle) {
            QPainterPath clip;
            clip.addEllipse(QRectF(QPointF(0, 0), QSizeF(size)));
            painter.setClipPath(clip);
        }
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    QDir().mkpath(QFileInfo(output).absolutePath());
    QImageWriter writer(output);
    if (QFileInfo(output).suffix().compare(QLatin1String("webp"), Qt::CaseInsensitive) == 0) {
        // format() is empty when the suffix decides it; quality 100 makes the WebP lossless.
        if (png) {
            writer.setFormat("png");
        } else {
            writer.setQuality(100);
        }
    }
    if (!writer.write(image)) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(output),
                     qPrintable(writer.errorString()));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const bool png = argc == 3 && qstrcmp(argv[1], "--png") == 0;
    if (argc != (png ? 3 : 2)) {
        std::fprintf(stderr, "usage: korva_asset_render [--png] LIST_FILE\n");
        return 2;
    }
    const char* listPath = argv[png ? 2 : 1];
    QFile list(QString::fromLocal8Bit(listPath));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot open %s\n", listPath);
        return 1;
    }
    QTextStream in(&list);
    int failures = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty()) {
            continue;
        }
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 4) {
            std::fprintf(stderr, "bad line: %s\n", qPrintable(line));
            ++failures;
            continue;
        }
        const QSize size(fields[2].toInt(), fields[3].toInt());
        const bool circle = fields.size() > 4 && fields[4] == QLatin1String("circle");
        if (!render(fields[0], fields[1], size, circle, png)) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
