#include "killed_children.h"

#include <utility>

#include <QCoreApplication>
#include <QObject>
#include <QProcess>

namespace {

// The parent of the children waiting to be reaped; reaps what is left when it goes.
class Reaper : public QObject {
public:
    ~Reaper() override
    {
        for (QProcess* child : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
            child->waitForFinished(1000);
        }
    }
};

Reaper*& reaperSlot()
{
    static Reaper* holder = nullptr;
    return holder;
}

void reapKilledChildren()
{
    delete std::exchange(reaperSlot(), nullptr);
}

}  // namespace

void KilledChildren::release(std::unique_ptr<QProcess> child)
{
    Reaper*& holder = reaperSlot();
    if (!holder) {
        holder = new Reaper;
        qAddPostRoutine(&reapKilledChildren);
    }
    QProcess* raw = child.release();
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
    raw->setParent(holder);
    if (raw->state() == QProcess::NotRunning) {
        raw->deleteLater();
    } else {
        QObject::connect(raw, &QProcess::finished, raw, &QObject::deleteLater);
    }
}
