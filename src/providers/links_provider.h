#pragma once

#include <chrono>
#include <optional>

#include <QObject>
#include <QString>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "deployment.h"

/// The service's web and messenger links. Starts with the deployment's defaults, then takes
/// the set the admin API publishes ("/app_links"), at creation and every 15 minutes; any
/// failed fetch returns the whole set to the defaults. Each fetch ends in one changed().
class LinksProvider : public QObject {
    Q_OBJECT

public:
    struct Timing {
        std::chrono::milliseconds period{std::chrono::seconds(900)};
        std::chrono::milliseconds requestLimit{std::chrono::seconds(10)};
    };

    /// Sets the defaults, starts the first fetch without waiting and the periodic timer.
    explicit LinksProvider(QObject* parent = nullptr) : LinksProvider(Timing{}, parent) {}
    explicit LinksProvider(Timing timing, QObject* parent = nullptr);

    const QString& botLink() const { return _links.botLink; }
    const QString& email() const { return _links.email; }
    const QString& supportLink() const { return _links.supportLink; }
    const QString& siteLink() const { return _links.siteLink; }
    const QString& loginLk() const { return _links.loginLk; }
    const QString& tgkLink() const { return _links.tgkLink; }
    const QString& privacyPolicy() const { return _links.privacyPolicy; }
    const QString& conditions() const { return _links.conditions; }
    const QString& faqLink() const { return _links.faqLink; }
    const QString& buyLink() const { return _links.buyLink; }
    const LinkDefaults& links() const { return _links; }

    /// The links of an answer of status 200 (DATA decoded, BYTES as received): each member
    /// that is a string, DEFAULTS for the null or missing ones. None when the body is empty
    /// or JSON null; throws std::runtime_error when it is not an object or a member is
    /// neither a string nor null.
    static std::optional<LinkDefaults> linksFrom(const nlohmann::ordered_json& data,
                                                 const QByteArray& bytes,
                                                 const LinkDefaults& defaults);

    /// One fetch: takes the published set or returns to the defaults, then notifies.
    QCoro::Task<> _getLinks();
    /// All ten links back to their defaults, then notifies.
    void _resetToDefaults();

signals:
    void changed();

private:
    Timing _timing;
    LinkDefaults _links;
    QTimer _timer;
};
