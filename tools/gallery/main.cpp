// korva-gallery: renders the toolkit and the screens into PNG files for people to look at.
//
// Usage: korva-gallery --out DIR [--check] [--only NAME]
// Writes DIR/NAME.LANG.SCALE.png for every page, in Russian ("ru") and English ("en"), at
// 100 % and 150 % ("100", "150"). Each scale runs in a child process of its own, because the
// display scale is fixed when the application starts. --check also fails when a page comes
// out blank or at the wrong size.

#include <cstdio>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include "gallery_run.h"

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        args.append(QString::fromLocal8Bit(argv[i]));
    }
    GalleryOptions options;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--out") && i + 1 < args.size()) {
            options.out = args[++i];
        } else if (args[i] == QLatin1String("--scale") && i + 1 < args.size()) {
            options.scale = args[++i];
        } else if (args[i] == QLatin1String("--only") && i + 1 < args.size()) {
            options.only = args[++i];
        } else if (args[i] == QLatin1String("--check")) {
            options.check = true;
        } else {
            std::fprintf(stderr, "usage: korva-gallery --out DIR [--check] [--only NAME]\n");
            return 2;
        }
    }
    if (options.out.isEmpty()) {
        std::fprintf(stderr, "korva-gallery: --out DIR is required\n");
        return 2;
    }

    if (options.scale.isEmpty()) {
        QCoreApplication core(argc, argv);
        int failures = 0;
        for (const QString& scale : {QStringLiteral("1"), QStringLiteral("1.5")}) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
            env.insert(QStringLiteral("QT_SCALE_FACTOR_ROUNDING_POLICY"), QStringLiteral("PassThrough"));
            env.remove(QStringLiteral("QT_SCREEN_SCALE_FACTORS"));
            env.remove(QStringLiteral("QT_AUTO_SCREEN_SCALE_FACTOR"));
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            QStringList childArgs = args;
            childArgs << QStringLiteral("--scale") << scale;
            child.start(QCoreApplication::applicationFilePath(), childArgs);
            if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
                std::fprintf(stderr, "korva-gallery: scale %s failed\n", qPrintable(scale));
                ++failures;
            }
        }
        return failures == 0 ? 0 : 1;
    }

    // The screens' state objects read and write settings: keep them in a folder of our own.
    QTemporaryDir profile;
    qputenv("XDG_DATA_HOME", profile.path().toLocal8Bit() + "/data");
    qputenv("XDG_CONFIG_HOME", profile.path().toLocal8Bit() + "/config");
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    return runGallery(options);
}
