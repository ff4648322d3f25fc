#pragma once

#include <QObject>

/// Where the settings store says that a notice for the user is waiting
/// (Preferences::takeNotices()). Lives for the whole process.
class PreferencesNotices : public QObject {
    Q_OBJECT

signals:
    void noticeAdded();
};
