#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

/// One running copy per user profile. The first copy listens on a local socket named after
/// the user and the profile folder; a later copy finds it, asks it to come forward and
/// ends. A socket left behind by a crashed copy answers nobody and is replaced.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(QString serverName = defaultServerName(), QObject* parent = nullptr);

    /// True when this copy is the one to run (it now listens); false when another copy
    /// runs and has been asked to come forward.
    bool start();

    /// "korva-vpn-" + the user + a digest of the settings folder.
    static QString defaultServerName();
    const QString& serverName() const { return _serverName; }

signals:
    /// Another copy was started and asks this one to show its window.
    void activationRequested();

private:
    bool askRunningCopy();

    QString _serverName;
    QLocalServer _server;
};
