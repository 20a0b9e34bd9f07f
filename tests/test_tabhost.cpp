// The tab host: pages that are siblings of the strip, selection by program and by the user, the
// one WM_TAB_SELCHANGED per user change, and the drawn caption.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <vector>

#include "widgets/UIxTabCtrl.h"

namespace {

// A view with the tab strip and seven pages as its children, the way the main form holds them.
class TabHostTest : public ::testing::Test {
  protected:
    static constexpr int kPages = 7;

    void SetUp() override {
        view.resize(800, 600);
        tabs = new CUIxTabCtrl(&view);
        tabs->setGeometry(0, 0, 780, 28);
        for (int i = 0; i < kPages; ++i) {
            auto* page = new QWidget(&view);
            page->setGeometry(100 + i, 200, 300 + i, 150);
            pages.push_back(page);
            tabs->AddTab(page, QStringLiteral("页%1").arg(i));
        }
        tabs->SetNotifyWindow([this](unsigned message) {
            // What the view sees when the message arrives.
            Notice n{message, tabs->currentIndex(), {}};
            for (QWidget* page : pages)
                n.visible.push_back(page->isVisible());
            notices.push_back(n);
        });
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    std::vector<bool> OnlyVisible(int index) const {
        std::vector<bool> v(kPages, false);
        v[index] = true;
        return v;
    }
    std::vector<bool> Visible() const {
        std::vector<bool> v;
        for (QWidget* page : pages)
            v.push_back(page->isVisible());
        return v;
    }

    void ClickTab(int index) { QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center()); }

    struct Notice {
        unsigned message;
        int current;
        std::vector<bool> visible;
    };

    QWidget view;
    CUIxTabCtrl* tabs = nullptr;
    std::vector<QWidget*> pages;
    std::vector<Notice> notices;
};

TEST_F(TabHostTest, AddedPagesAreMovedToThePageOriginAndOnlyTheFirstShows) {
    EXPECT_EQ(tabs->count(), kPages);
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(Visible(), OnlyVisible(0));
    for (int i = 0; i < kPages; ++i) {
        EXPECT_EQ(pages[i]->pos(), QPoint(4, 28));
        EXPECT_EQ(pages[i]->size(), QSize(300 + i, 150)) << "the size stays";
        EXPECT_EQ(pages[i]->parentWidget(), &view) << "pages stay children of the view";
        EXPECT_EQ(tabs->GetPage(i), pages[i]);
    }
    EXPECT_TRUE(notices.empty());
}

TEST_F(TabHostTest, SelectTabChangesThePageWithoutNotifying) {
    EXPECT_TRUE(tabs->SelectTab(3));
    EXPECT_EQ(tabs->currentIndex(), 3);
    EXPECT_EQ(Visible(), OnlyVisible(3));
    EXPECT_TRUE(tabs->SelectTab(3));
    EXPECT_EQ(Visible(), OnlyVisible(3));
    EXPECT_TRUE(notices.empty());

    // A user change afterwards starts from the tab the program selected.
    ClickTab(5);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(Visible(), OnlyVisible(5));
}

TEST_F(TabHostTest, ClickingTheSelectedTabSendsNothing) {
    ClickTab(0);
    tabs->SelectTab(3);
    ClickTab(3);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(Visible(), OnlyVisible(3));
}

TEST_F(TabHostTest, EveryUserChangeSendsOneMessageAfterTheNewPageShows) {
    const int order[] = {1, 5, 0, 6, 2};
    for (int index : order)
        ClickTab(index);
    // The keyboard changes the selection too.
    tabs->setFocus();
    QTest::keyClick(tabs, Qt::Key_Right);

    ASSERT_EQ(notices.size(), std::size(order) + 1);
    for (size_t i = 0; i < std::size(order); ++i) {
        EXPECT_EQ(notices[i].message, WM_TAB_SELCHANGED);
        EXPECT_EQ(notices[i].current, order[i]);
        EXPECT_EQ(notices[i].visible, OnlyVisible(order[i])) << "notice " << i;
    }
    EXPECT_EQ(notices.back().current, 3);
    EXPECT_EQ(notices.back().visible, OnlyVisible(3));
    EXPECT_EQ(WM_TAB_SELCHANGED, 3024u);
}

TEST_F(TabHostTest, CaptionsAreDrawnCutAt63Characters) {
    const QString longCaption = QStringLiteral("参").repeated(70);
    QWidget page(&view);
    tabs->AddTab(&page, longCaption);
    EXPECT_EQ(tabs->tabText(kPages), longCaption);
    EXPECT_EQ(tabs->DrawnCaption(kPages), longCaption.left(63));
    EXPECT_EQ(tabs->DrawnCaption(kPages).size(), 63);
    EXPECT_EQ(tabs->DrawnCaption(0), QStringLiteral("页0"));
    EXPECT_FALSE(page.isVisible());
    EXPECT_FALSE(tabs->grab().isNull());
}

TEST(TabHost, SelectTabRefusesAnIndexWithoutTab) {
    QWidget view;
    CUIxTabCtrl tabs(&view);
    QWidget page(&view);
    tabs.AddTab(&page, QStringLiteral("参数P3"));
    EXPECT_FALSE(tabs.SelectTab(1));
    EXPECT_FALSE(tabs.SelectTab(-1));
    EXPECT_EQ(tabs.currentIndex(), 0);
}

} // namespace
