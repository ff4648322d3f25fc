#pragma once

#include <QString>
#include <QWidget>
// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "form_dialog.h"
#include "update_download.h"

class QLabel;
class LocaleCustom;
class MyButton;

/// The progress bar of the update dialog: a bordered strip of equal cells, filled ones
/// first, as UpdateDownload::barCells() counts them.
class UpdateProgressBar : public QWidget {
    Q_OBJECT

public:
    explicit UpdateProgressBar(QWidget* parent = nullptr);
    void setPercent(int percent);
    UpdateDownload::BarCells cells() const { return UpdateDownload::barCells(_percent); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int _percent = 0;
};

/// The update dialog: "loading N%...", the progress bar and Cancel, over one
/// UpdateDownload that fetches, checks and runs the offered installer.
class NewVersionDialog : public FormDialog {
    Q_OBJECT

public:
    using QWidget::show; // the static show() below would hide it
    NewVersionDialog(const LocaleCustom& locale, UpdateDownload* download, QWidget* parent = nullptr);

    /// Opens the dialog for URL over a 75 % barrier that closes it when clicked, starts the
    /// download after its first frame, and completes when the dialog has closed. A failure
    /// that closes it is then shown with showErrorDialog. A download of an earlier call that
    /// is still under way is reopened instead of starting a second one. Without a running
    /// version in OPTIONS the program's own is used: no older installer is run.
    static QCoro::Task<> show(QWidget* context, const LocaleCustom& locale, const QString& url,
                              UpdateDownload::Options options = {});

    UpdateDownload* download() const { return _download; }
    QLabel* percentLabel() const { return _percent; }
    UpdateProgressBar* progressBar() const { return _bar; }
    MyButton* cancelButton() const { return _cancel; }

    /// Tests: options given to every dialog opened from now on (an empty value restores
    /// the production ones).
    static void setDefaultOptionsForTests(std::optional<UpdateDownload::Options> options);
    static std::optional<UpdateDownload::Options> defaultOptionsForTests();

private:
    void refresh();

    const LocaleCustom& _locale;
    UpdateDownload* _download;
    QLabel* _percent;
    UpdateProgressBar* _bar;
    MyButton* _cancel;
};
