#include "widgets/UIxTabCtrl.h"

#include <QPaintEvent>
#include <QStyleOptionTab>
#include <QStylePainter>

namespace {

// Height of a sunken 3-D edge, by which the item's background starts below the tab's top.
constexpr int kEdgeHeight = 2;

} // namespace

CUIxTabCtrl::CUIxTabCtrl(QWidget* parent) : QTabBar(parent) {
    setElideMode(Qt::ElideNone);
    setExpanding(false);
    connect(this, &QTabBar::currentChanged, this, &CUIxTabCtrl::OnCurrentChanged);
}

void CUIxTabCtrl::AddTab(QWidget* page, const QString& caption) {
    const int index = count();
    m_pages.append(page);
    // The first tab becomes current on insertion; that is no selection by the user.
    m_bProgramChange = true;
    insertTab(index, caption);
    m_bProgramChange = false;
    if (page) {
        page->move(m_ptPageOrigin);
        page->setVisible(index == 0);
    }
}

bool CUIxTabCtrl::SelectTab(int index) {
    if (index < 0 || index >= count()) return false;
    if (index == currentIndex()) return true;
    ShowPage(currentIndex(), false);
    m_bProgramChange = true;
    setCurrentIndex(index);
    m_bProgramChange = false;
    m_nPrevSel = index;
    ShowPage(index, true);
    return currentIndex() == index;
}

QWidget* CUIxTabCtrl::GetPage(int index) const {
    return index >= 0 && index < m_pages.size() ? m_pages[index].data() : nullptr;
}

QString CUIxTabCtrl::DrawnCaption(int index) const {
    return tabText(index).left(kMaxCaptionLength);
}

void CUIxTabCtrl::ShowPage(int index, bool show) const {
    if (QWidget* page = GetPage(index)) page->setVisible(show);
}

void CUIxTabCtrl::OnCurrentChanged(int index) {
    if (m_bProgramChange || index < 0) return;
    const int previous = m_nPrevSel;
    m_nPrevSel = index;
    if (previous == index) return;
    ShowPage(previous, false);
    ShowPage(index, true);
    if (m_notify) m_notify(WM_TAB_SELCHANGED);
}

// The strip draws each tab's frame (which also marks the selected tab); the item itself is a
// button-face rectangle with the caption centred in button-text colour.
void CUIxTabCtrl::paintEvent(QPaintEvent* event) {
    QStylePainter painter(this);
    const int current = currentIndex();
    auto drawTab = [&](int index) {
        QStyleOptionTab option;
        initStyleOption(&option, index);
        if (!option.rect.intersects(event->rect())) return;
        option.text.clear();
        painter.drawControl(QStyle::CE_TabBarTabShape, option);

        QRect rect = option.rect.adjusted(kEdgeHeight, kEdgeHeight, -kEdgeHeight, 0);
        rect.setTop(rect.top() + kEdgeHeight);
        const QString caption = DrawnCaption(index);
        painter.save();
        painter.fillRect(rect, palette().color(QPalette::Button));
        painter.setPen(palette().color(QPalette::ButtonText));
        rect.setTop(rect.top() - kEdgeHeight);
        painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, caption);
        painter.restore();
    };
    // The current tab last, so its frame overlaps its neighbours as the style expects.
    for (int i = 0; i < count(); ++i)
        if (i != current) drawTab(i);
    if (current >= 0) drawTab(current);
}
