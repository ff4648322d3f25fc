#include "about_tab.h"

#include <algorithm>

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "app_state.h"
#include "controls.h"
#include "links_provider.h"
#include "screen_support.h"
#include "state_objects.h"
#include "style.h"
#include "url_launcher.h"

namespace {

struct Entry {
    const char* labelKey;
    const char* icon;
    const QString& (LinksProvider::*link)() const;
};

const Entry aboutEntries[] = {
    {"telegramBot", "assets/TG.webp", &LinksProvider::botLink},
    {"controlPanel", "assets/Home.webp", &LinksProvider::loginLk},
    {"supportChat", "assets/Messages.webp", &LinksProvider::supportLink},
    {"telegramChannel", "assets/tumblr.png", &LinksProvider::tgkLink},
    {"privacy", "assets/Incognito.webp", &LinksProvider::privacyPolicy},
    {"termsOfUse", "assets/Notes.webp", &LinksProvider::conditions},
    {"faq", "assets/Translate.webp", &LinksProvider::faqLink},
};

constexpr int wideFrom = 500;
constexpr int edge = 16;

} // namespace

AboutTab::AboutTab(StateObjects& state, QWidget* parent) : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("aboutTab"));
    AppState& appState = state.appState();
    LinksProvider& links = state.links();
    _scroll = makePlainScrollArea(this);
    _scroll->setWidgetResizable(false);
    _content = new QWidget();
    _content->setAutoFillBackground(false);
    setPlainContent(_scroll, _content);
    for (const Entry& entry : aboutEntries) {
        const QString key = QString::fromLatin1(entry.labelKey);
        const auto link = entry.link;
        auto* label = new MyLabel(QString::fromLatin1(entry.icon), appState.locale().text(key),
                                  [&links, link] {
                                      // The link as it is now; the launcher's result is ignored.
                                      UrlLauncher::open((links.*link)());
                                  },
                                  _content);
        named(label, QStringLiteral("about:") + key, label->label());
        _entries.append(label);
        _labelKeys.append(key);
    }
    connect(&appState, &AppState::changed, this, &AboutTab::retranslate);
}

void AboutTab::retranslate()
{
    const LocaleCustom& locale = _state.appState().locale();
    for (int i = 0; i < _entries.size(); ++i) {
        const QString text = locale.text(_labelKeys[i]);
        if (text != _entries[i]->label()) {
            _entries[i]->setLabel(text);
            _entries[i]->setAccessibleName(text);
        }
    }
    relayout();
}

void AboutTab::resizeEvent(QResizeEvent*)
{
    _scroll->setGeometry(rect());
    relayout();
}

void AboutTab::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::desktop));
}

void AboutTab::relayout()
{
    const int w = width();
    if (w >= wideFrom) {
        _rows = {{0, 1, 2, 3}, {4, 5, 6}};
    } else {
        _rows = {{0, 1}, {2, 3}, {4, 5}, {6}};
    }
    const bool lastAlone = w < wideFrom;
    // Heights first: a row is as high as its highest entry at the row's cell width.
    std::vector<int> heights;
    int total = 2 * edge;
    for (size_t r = 0; r < _rows.size(); ++r) {
        const auto& row = _rows[r];
        const bool alone = lastAlone && r + 1 == _rows.size();
        const int cell = alone ? std::min(w, _entries[row[0]]->sizeHint().width()) : w / int(row.size());
        int h = 0;
        for (int index : row) {
            h = std::max(h, _entries[index]->heightForWidth(cell));
        }
        heights.push_back(h);
        total += h;
    }
    const int available = height();
    const int contentHeight = std::max(total, available);
    // Spread evenly: equal room above, between and below the rows.
    const int gap = (contentHeight - total) / int(_rows.size() + 1);
    _content->resize(w, contentHeight);
    int y = edge + gap;
    for (size_t r = 0; r < _rows.size(); ++r) {
        const auto& row = _rows[r];
        const bool alone = lastAlone && r + 1 == _rows.size();
        if (alone) {
            MyLabel* label = _entries[row[0]];
            const int cell = std::min(w, label->sizeHint().width());
            label->setGeometry((w - cell) / 2, y, cell, heights[r]);
        } else {
            const int cell = w / int(row.size());
            for (size_t i = 0; i < row.size(); ++i) {
                _entries[row[i]]->setGeometry(int(i) * cell, y, cell, heights[r]);
            }
        }
        y += heights[r] + gap;
    }
}
