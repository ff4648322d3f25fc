#include <QSet>
#include <QStringList>
#include <QTest>

#include "app_config.h"
#include "locale_custom.h"

namespace {

// Every key of the translation table, in table order.
const char* const kExpectedKeys[] = {
    "langCode", "tabVPN", "tabAbout", "withoutKeyDescription", "enterKey", "buyNewKey",
    "settingLanguage", "emailUs", "supportChat", "telegramBot", "telegramChannel", "controlPanel",
    "privacy", "termsOfUse", "addKey", "keyTitle", "keyNameTV", "key", "pasteKey", "save",
    "delete", "keySettings", "deleteKey?", "notBeUndone", "yesDelete", "noDelete",
    "disconnectBeforeChange", "connect", "reconnect", "disconnect", "notDisconnect", "faq",
    "aboutText", "alreadyExistKeyName", "connectMode", "connectProxyMode", "connectVpnMode",
    "warning", "alienKeyDescr", "riskDataButton", "buyKey", "useonlyfTV", "alienKeyDescrTV",
    "forceStrictModeDescr", "wait", "cancelConnection", "advancedMode", "error", "autorun", "on",
    "off", "addingKey", "qrAddingKeyDescr", "newQrConnectError", "setQrConnectError", "scanError",
    "shareKey", "shareKeyDescr", "byPing", "alphabetically", "changeConnectedKeyDescr",
    "newVersion", "newVersionDescrWin", "newVersionDescrWinIsMS", "newVersionDescrAndroid",
    "newVersionDescrAndTVtitle", "newVersionDescrAndTV", "newVersionDescrAndroidIsPM", "download",
    "fromSite", "fromMicrosoftStore", "updateLocations", "status402", "renew", "status400",
    "update", "updateTV", "updateNowTV", "status425", "checkConnection", "subscriptionRenewal",
    "subscriptionRenewalDescr1", "toWebsite", "inBot", "subscriptionRenewalDescr2",
    "subscriptionRenewalDescrTV", "batteryOptimization", "batteryOptimizationDescr",
    "disableOptimizationBtn", "leaveItAsItIs", "state", "tryAgain", "disabled", "enabled",
    "disable", "goToSettings", "enableOptimizationDescr", "notGetOptimizationStatus",
    "updateVPNClient", "loading", "cancel", "myVpnKey", "enterKeyName", "hiddingDns",
    "masking(sni)", "trafficMaskingDescr", "change", "mask", "updateMasks", "notUpdateAccessKey",
    "notUpdateKeyTVtitle", "notUpdateKeyTV", "continue", "base64KeyDescr", "autoSniDescr",
    "autoselectMask", "nowChecking", "autoSniError", "postNotificationsPermissionRationale",
    "PostNotificationsPermissionRequirement", "locationDialogWithoutConnection",
    "outlineIsNotSupported", "notChangeSniDialogWithConnection", "disconnected", "settings",
    "refreshQR", "scanWithPhoneTV", "enterKeyTV", "methodQR", "enterYourKeyTV", "scanToAuthTV",
    "scanToAuthDescr", "useSmartTV", "qrCodeCreationFailed", "connectionError", "requestError",
    "close", "obtainKeyFailed", "incorrectResponseFormat", "contactSupport", "invalidKey",
    "incorrectServiceStateDescr", "refreshKeyWithConnectDescr", "connecting", "reconnecting",
    "disconnecting", "connectTV", "disconnectTV", "locationTV", "locationAutoTV", "maskedTV",
    "refreshKeyTV", "removeKeyTV", "addKeyTV", "methodAuthTV", "noTV", "deleteYesTV",
    "deleteAskTV", "deleteNoticeTV", "paste", "enterEmailTV", "pasteButTV", "howSortTV",
    "alphabetic", "ping", "all", "filterAll", "receiveBeta", "notReceiveBeta", "betaTesting",
    "betaVersionNotificationWindows", "betaVersionReturn", "return",
    "betaVersionReturnAndroidApkVersion", "betaTestAndroidGPVersionDescr",
    "betaTestGPVersionTVtitle", "betaTestGPVersionDescrTV", "betaVersionReturnTVtitle",
    "betaVersionReturnTV", "betaReturnAndroidApkVersionTVtitle", "betaReturnAndroidApkVersionTV",
    "isForbiddenVersionDescr", "information", "serversNotAvailable", "tgAuthFailed", "authFailed",
    "noSubscription", "noSubscriptionTitle", "noSubscriptionText", "enterCodeTV", "checkYourInbox",
    "changeEmail", "resendCode", "invalidEmail", "invalidCodeTitle", "invalidCodeText",
    "codeExpiredTitle", "codeExpiredText", "authErrorTryLater", "userNotFoundTitle",
    "userNotFoundText", "rateLimitTitle", "rateLimitText", "authErrorRetry",
    "checkInternetConnection", "somethingWentWrong", "keyAlreadyAddedTitle", "keyAlreadyAddedText",
};

// The client's own texts, after the table's keys.
const char* const kOwnKeys[] = {
    "settingsNotSaved", "settingsNotOpened", "settingsDamaged", "settingsFoundLater",
    "keyListDamaged",
};

QStringList expectedKeys()
{
    QStringList keys;
    for (const char* key : kExpectedKeys) {
        keys << QString::fromLatin1(key);
    }
    return keys;
}

QStringList ownKeys()
{
    QStringList keys;
    for (const char* key : kOwnKeys) {
        keys << QString::fromLatin1(key);
    }
    return keys;
}

QStringList keysOf(const LocaleTable& table)
{
    QStringList keys;
    for (const auto& [key, text] : table.entries()) {
        keys << key;
    }
    return keys;
}

const char kBetaNoticeEn[] =
    "You have subscribed to beta testing and now you are offered the beta version.\n\n"
    "It is not stable and may contain errors.\n\n"
    "If you don't want to receive the beta versions anymore, please unsubscribe from them in "
    "the app settings.\n\n"
    "If you install this beta version, you can switch back to the stable version in the "
    "application settings.\n\n"
    "If you find any errors, please send information about them to our technical support "
    "team - ";

const char kBetaNoticeRu[] =
    "Вы подписаны на beta-тестирование и сейчас вам предлагается именно beta-версия.\n\n"
    "Она не является стабильной и может содержать ошибки.\n\n"
    "Если вы не хотите больше получать beta-версии, то отпишитесь, пожалуйста, от них в "
    "настройках приложения.\n\n"
    "Если вы установите эту beta-версию, то вы можете вернуться к стабильной версии в "
    "настройках приложения.\n\n"
    "При обнаружении любых ошибок - отправьте, пожалуйста, информацию о них в нашу службу "
    "технической поддержки - ";

}  // namespace

class TestLocaleCustom : public QObject {
    Q_OBJECT

private slots:
    void init() { AppConfig::resetForTests(); }
    void cleanup() { AppConfig::resetForTests(); }

    void tablesHoldEveryKeyInOrder()
    {
        const QStringList expected = expectedKeys();
        QCOMPARE(expected.size(), 208);
        QCOMPARE(QSet<QString>(expected.begin(), expected.end()).size(), 208);

        const LocaleCustom locale;
        for (const LocaleTable* table : locale.locales()) {
            const QStringList keys = keysOf(*table);
            QCOMPARE(keys, expected + ownKeys());
            QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
        }
        QCOMPARE(locale.russian()->entries().front().first, "langCode");
        QCOMPARE(locale.russian()->entries().front().second, "ru");
        QCOMPARE(locale.english()->entries().front().first, "langCode");
        QCOMPARE(locale.english()->entries().front().second, "en");
    }

    void noTextIsEmpty()
    {
        const LocaleCustom locale;
        for (const LocaleTable* table : locale.locales()) {
            for (const auto& [key, text] : table->entries()) {
                QVERIFY2(!text.trimmed().isEmpty(),
                         qPrintable(table->displayName() + ": " + key));
            }
        }
    }

    void lookedUpTexts_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("russian");

        QTest::newRow("same text in both languages") << "tabVPN" << "VPN" << "VPN";
        QTest::newRow("line break") << "telegramChannel" << "Telegram channel\nwith news"
                                    << "Telegram канал\nс новостями";
        QTest::newRow("key with a question mark")
            << "deleteKey?" << "Delete this key?" << "Удалить этот ключ?";
        QTest::newRow("key with brackets")
            << "masking(sni)" << "Traffic masking" << "Маскировка трафика";
        QTest::newRow("typographic apostrophe")
            << "trafficMaskingDescr"
            << "The feature hides VPN traffic by making it look like normal website traffic, so "
               "your provider can’t see where the connection is really going."
            << "Функция маскирует VPN-трафик под обычный сайт, чтобы провайдер не видел реальное "
               "назначение соединения.";
        QTest::newRow("straight quotes and blank line")
            << "notUpdateAccessKey"
            << "Couldn't update access key.\n\nClick \"disconnect\" from the server and try again."
            << "Не удалось обновить ключ доступа.\n\nНажмите \"отключиться\" от сервера и "
               "попробуйте еще раз.";
        QTest::newRow("guillemets and dash")
            << "base64KeyDescr"
            << "If this key was issued by our technical support, click \"Continue\".\n\nIf a "
               "third-party key is entered that is not associated with Korva VPN, we are not "
               "responsible for the consequences: logs may leak, traffic interception, privacy "
               "compromise and data transfer to third parties."
            << "Если этот ключ выдан нашей техподдержкой — нажмите «Продолжить».\n\nЕсли же введён "
               "сторонний ключ, не связанный с Korva VPN, мы не несем ответственности за "
               "последствия: возможны утечка логов, перехват трафика, компрометация "
               "конфиденциальности и передача данных третьим лицам.";
        QTest::newRow("state text with dots")
            << "reconnecting" << "Reconnecting..." << "Переключаемся...";
        QTest::newRow("noDelete") << "noDelete" << "No, save it" << "Нет, пусть будет";
    }

    void lookedUpTexts()
    {
        QFETCH(QString, key);
        QFETCH(QString, english);
        QFETCH(QString, russian);

        LocaleCustom locale;
        QCOMPARE(locale.text(key), russian);
        locale.changeLocale(locale.english());
        QCOMPARE(locale.text(key), english);
        locale.changeLocale(locale.russian());
        QCOMPARE(locale.text(key), russian);
    }

    void betaNoticeEndsWithProductionHandle()
    {
        const QString handle = AppConfig::deployment().supportBotHandle;
        QVERIFY(handle.startsWith('@'));
        LocaleCustom locale;
        QCOMPARE(locale.text("betaVersionNotificationWindows"),
                 QString::fromUtf8(kBetaNoticeRu) + handle);
        locale.changeLocale(locale.english());
        QCOMPARE(locale.text("betaVersionNotificationWindows"),
                 QString::fromUtf8(kBetaNoticeEn) + handle);
    }

    void betaNoticeFollowsDeployment()
    {
        const auto result =
            DeploymentConfig::parse("{\"supportBotHandle\": \"@other_help_bot\"}", QString());
        QVERIFY2(result.config, qPrintable(result.error));
        QVERIFY(result.config->supportBotHandle != AppConfig::deployment().supportBotHandle);
        AppConfig::setDeployment(*result.config);

        LocaleCustom locale;
        QCOMPARE(locale.text("betaVersionNotificationWindows"),
                 QString::fromUtf8(kBetaNoticeRu) + "@other_help_bot");
        locale.changeLocale(locale.english());
        QCOMPARE(locale.text("betaVersionNotificationWindows"),
                 QString::fromUtf8(kBetaNoticeEn) + "@other_help_bot");
    }

    void unknownKeyIsEmpty_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("absent key") << "noSuchKey";
        QTest::newRow("empty key") << "";
        QTest::newRow("keys are case-sensitive") << "TabVPN";
        QTest::newRow("trailing space") << "connect ";
    }

    void unknownKeyIsEmpty()
    {
        QFETCH(QString, key);
        LocaleCustom locale;
        const QString russian = locale.text(key);
        QVERIFY(russian.isEmpty());
        locale.changeLocale(locale.english());
        QVERIFY(locale.text(key).isEmpty());
    }

    void russianIsActiveAtFirst()
    {
        const LocaleCustom locale;
        const auto locales = locale.locales();
        QCOMPARE(locales[0], locale.russian());
        QCOMPARE(locales[1], locale.english());
        QCOMPARE(locale.currentLocale(), locale.russian());
        QCOMPARE(locale.text("langCode"), "ru");
    }

    void localeName()
    {
        const LocaleCustom locale;
        QCOMPARE(locale.localeName(locale.russian()), "Русский");
        QCOMPARE(locale.localeName(locale.english()), "English");

        // A table is known by its object, not by its name or content.
        const LocaleTable foreign(QStringLiteral("English"), locale.english()->entries());
        QCOMPARE(locale.localeName(&foreign), QString());
        QCOMPARE(locale.localeName(nullptr), QString());

        const LocaleCustom other;
        QCOMPARE(locale.localeName(other.english()), QString());
    }

    void changeLocaleIgnoresForeignTables()
    {
        LocaleCustom locale;
        locale.changeLocale(locale.english());
        QCOMPARE(locale.currentLocale(), locale.english());
        QCOMPARE(locale.text("langCode"), "en");

        const LocaleTable foreign(QStringLiteral("Русский"), locale.russian()->entries());
        locale.changeLocale(&foreign);
        QCOMPARE(locale.currentLocale(), locale.english());

        locale.changeLocale(nullptr);
        QCOMPARE(locale.currentLocale(), locale.english());

        const LocaleCustom other;
        locale.changeLocale(other.russian());
        QCOMPARE(locale.currentLocale(), locale.english());
        QCOMPARE(locale.text("connect"), "connect");
    }
};

QTEST_GUILESS_MAIN(TestLocaleCustom)
#include "tst_locale_custom.moc"
