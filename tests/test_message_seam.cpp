// The platform helpers beside the grid: the message box and file dialog seam, and dialog units.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>

#include "widgets/DialogUnits.h"
#include "widgets/MessageSeam.h"

namespace {

// Scans the application's top-level widgets for a QMessageBox. This confirms that the recorder
// answered each box without a real box being shown.
bool AnyMessageBoxOpen() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w)) return true;
    return false;
}

// ---- message seam --------------------------------------------------------------------------

TEST(MessageSeam, RecorderAnswersBoxesAtOnceAndRecordsThem) {
    // While the recorder is alive, MessageBox and the file dialogs are answered by it.
    // NestedRecordersRestoreTheOuterOne shows that an inner recorder takes over and hands back to
    // the outer one.
    CMessageSeamRecorder recorder;
    // Queued answers are taken by the boxes in order, so the first box gets IDNO and the second,
    // finding the queue empty, gets its first button.
    recorder.QueueBoxAnswer(IDNO);
    EXPECT_EQ(MessageBox(nullptr, QString::fromUtf8("打开串口失败 ！"), QString::fromUtf8("提示"), MB_YESNO),
              IDNO);
    // With no queued answer a box gets its first button.
    EXPECT_EQ(MessageBox(nullptr, QString::fromUtf8("打开串口成功！"), QString::fromUtf8("提示"), MB_YESNO),
              IDYES);
    // In this shorter form the recorded caption is an empty QString and the buttons are MB_OK, as
    // the checks on Requests()[2] confirm.
    EXPECT_EQ(MessageBox(nullptr, QString::fromUtf8("读取完成")), IDOK);
    EXPECT_FALSE(AnyMessageBoxOpen());

    // Each call adds one request in call order, so three boxes give three entries.
    ASSERT_EQ(recorder.Requests().size(), 3u);
    const SeamRequest& first = recorder.Requests()[0];
    EXPECT_EQ(first.kind, SeamRequest::kMessageBox);
    EXPECT_EQ(first.text, QString::fromUtf8("打开串口失败 ！"));
    EXPECT_EQ(first.caption, QString::fromUtf8("提示"));
    EXPECT_EQ(first.buttons, MB_YESNO);
    EXPECT_EQ(recorder.Requests()[2].buttons, MB_OK);
    EXPECT_EQ(recorder.Requests()[2].caption, QString());
    EXPECT_EQ(recorder.BoxTexts(),
              (QStringList{QString::fromUtf8("打开串口失败 ！"), QString::fromUtf8("打开串口成功！"),
                           QString::fromUtf8("读取完成")}));
    // These pin the result codes to their fixed Win32 numbers, so callers may compare against the
    // numbers directly.
    EXPECT_EQ(IDOK, 1);
    EXPECT_EQ(IDYES, 6);
    EXPECT_EQ(IDNO, 7);
}

TEST(MessageSeam, FileDialogsAreAnsweredAndRecorded) {
    CMessageSeamRecorder recorder;
    // The filter text is split into label and pattern pairs, and the recorded request must carry
    // exactly this list.
    const QList<FileFilterEntry> filters = ParseFileFilter(QStringLiteral("ALL files(*.*)|*.*|*.XML|*.xml"));
    // Only the next file dialog takes this answer. GetSaveFileName then finds the queue empty and
    // returns an empty string, which counts as cancelled.
    recorder.QueueFileAnswer(QStringLiteral("/tmp/set.xml"));
    EXPECT_EQ(GetOpenFileName(nullptr, QStringLiteral("Open File"), QStringLiteral("D:\\"), filters),
              QStringLiteral("/tmp/set.xml"));
    EXPECT_EQ(GetSaveFileName(nullptr, QStringLiteral("Save File"), QStringLiteral("D:\\"), filters),
              QString())
        << "no queued answer: cancelled";

    ASSERT_EQ(recorder.Requests().size(), 2u);
    const SeamRequest& open = recorder.Requests()[0];
    EXPECT_EQ(open.kind, SeamRequest::kOpenFile);
    EXPECT_EQ(open.caption, QStringLiteral("Open File"));
    EXPECT_EQ(open.folder, QStringLiteral("D:\\"));
    EXPECT_EQ(open.filters, filters);
    // Open requests do not ask to confirm an overwrite, while save requests do.
    EXPECT_FALSE(open.confirmOverwrite);
    EXPECT_EQ(recorder.Requests()[1].kind, SeamRequest::kSaveFile);
    EXPECT_TRUE(recorder.Requests()[1].confirmOverwrite);
    // File dialogs are not message boxes, so BoxTexts stays empty.
    EXPECT_TRUE(recorder.BoxTexts().isEmpty());
}

TEST(MessageSeam, FilterTextSplitsIntoLabelAndPatternPairs) {
    const QList<FileFilterEntry> expected{{"ALL files(*.*)", "*.*"}, {"*.XML", "*.xml"}};
    EXPECT_EQ(ParseFileFilter(QStringLiteral("ALL files(*.*)|*.*|*.XML|*.xml")), expected);
    // A trailing "||" adds no entry.
    EXPECT_EQ(ParseFileFilter(QStringLiteral("ALL files(*.*)|*.*|*.XML|*.xml||")), expected);
    EXPECT_TRUE(ParseFileFilter(QString()).isEmpty());
    // A label with no pattern after it yields no pair, so the list is empty.
    EXPECT_TRUE(ParseFileFilter(QStringLiteral("label only")).isEmpty());
}

TEST(MessageSeam, NestedRecordersRestoreTheOuterOne) {
    CMessageSeamRecorder outer;
    {
        CMessageSeamRecorder inner;
        MessageBox(nullptr, QStringLiteral("inner"));
        EXPECT_EQ(inner.BoxTexts(), QStringList{QStringLiteral("inner")});
    }
    MessageBox(nullptr, QStringLiteral("outer"));
    EXPECT_EQ(outer.BoxTexts(), QStringList{QStringLiteral("outer")});
}

TEST(MessageSeam, ACustomResponderSeesEveryRequest) {
    std::vector<int> buttons;
    SeamResponder previous = SetMessageSeamResponder([&](const SeamRequest& request) {
        buttons.push_back(request.buttons);
        return SeamAnswer{IDCANCEL, {}};
    });
    EXPECT_EQ(MessageBox(nullptr, QStringLiteral("?"), QStringLiteral("提示"), MB_OKCANCEL | MB_ICONQUESTION),
              IDCANCEL);
    SetMessageSeamResponder(std::move(previous));
    EXPECT_EQ(buttons, (std::vector<int>{MB_OKCANCEL | MB_ICONQUESTION}));
}

// ---- dialog units --------------------------------------------------------------------------

struct MulDivCase {
    // Expects a*b/c rounded to the nearest integer.
    int a, b, c, expected;
};

class MulDivTest : public ::testing::TestWithParam<MulDivCase> {};

TEST_P(MulDivTest, RoundsToNearestHalvesAwayFromZero) {
    const MulDivCase& m = GetParam();
    EXPECT_EQ(MulDivRound(m.a, m.b, m.c), m.expected) << m.a << "*" << m.b << "/" << m.c;
}

// For example, 309*6/4 = 1854/4 = 463.5 rounds up to 464, while -3*6/4 = -4.5 rounds to -5, away
// from zero. In the 100000 case the product is 10^10, which overflows 32 bits, yet the expected
// result is 100000. A divisor of 0 gives -1.
INSTANTIATE_TEST_SUITE_P(Cases, MulDivTest,
                         ::testing::Values(MulDivCase{309, 6, 4, 464},                 // 463.5
                                           MulDivCase{178, 13, 8, 289},                // 289.25
                                           MulDivCase{171, 13, 8, 278},                // 277.875
                                           MulDivCase{7, 13, 8, 11},                   // 11.375
                                           MulDivCase{-3, 6, 4, -5},                   // -4.5
                                           MulDivCase{3, 6, -4, -5},                   // -4.5
                                           MulDivCase{-3, -6, -4, -5},                 // -4.5
                                           MulDivCase{100000, 100000, 100000, 100000}, // product > 2^31
                                           MulDivCase{5, 5, 0, -1}));

TEST(DialogUnits, RectanglesConvertTheirEdgesNotTheirSizes) {
    // Base units 6 x 13: the 8-point dialog font at 96 dots per inch.
    // The description text of a parameter page: 215,7 87x164 dialog units.
    EXPECT_EQ(DialogUnitsToPixels(6, 13, QRect(215, 7, 87, 164)), QRect(323, 11, 130, 267));
    // Converted alone, 87*6/4 = 130.5 rounds to 131, one pixel more than the rectangle's width.
    EXPECT_EQ(DialogUnitsToPixels(6, 13, QSize(87, 164)), QSize(131, 267)) << "a lone size rounds by itself";
    EXPECT_EQ(DialogUnitsToPixels(6, 13, QRect(0, 0, 309, 178)), QRect(0, 0, 464, 289));
    // 133*6/4 = 199.5 rounds to 200, and 67*13/8 = 108.875 rounds to 109.
    EXPECT_EQ(DialogUnitsToPixels(6, 13, QPoint(133, 67)), QPoint(200, 109));
    // 309*7/4 = 540.75 rounds to 541, and 180*16/8 = 360 exactly.
    EXPECT_EQ(DialogUnitsToPixels(7, 16, QRect(0, 0, 309, 180)), QRect(0, 0, 541, 360));
}

TEST(DialogUnits, BaseUnitsComeFromTheFontsLettersAndHeight) {
    // In a fixed-pitch font every letter has the same advance, so the average is that advance.
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(13);
    const QFontMetrics metrics(mono);
    // This fails the test, rather than skipping it, when the font system substitutes a
    // proportional font.
    ASSERT_EQ(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')))
        << "no fixed-pitch font available";
    const QSize base = DialogBaseUnits(mono);
    EXPECT_EQ(base, QSize(metrics.horizontalAdvance(QLatin1Char('x')), metrics.height()));
    // Four horizontal and eight vertical dialog units are exactly one base unit each, so each edge
    // equals the base width or height.
    EXPECT_EQ(DialogUnitsToPixels(mono, QRect(4, 8, 4, 8)),
              QRect(base.width(), base.height(), base.width(), base.height()));

    // In a proportional font the average sits between the narrowest and widest letters.
    const QFont dialog = DialogFont();
    EXPECT_EQ(dialog.pointSize(), 8);
    const QFontMetrics dm(dialog);
    const QSize dialogBase = DialogBaseUnits(dialog);
    EXPECT_GE(dialogBase.width(), dm.horizontalAdvance(QLatin1Char('i')));
    EXPECT_LE(dialogBase.width(), dm.horizontalAdvance(QLatin1Char('W')));
    EXPECT_EQ(dialogBase.height(), dm.ascent() + dm.descent());
}

} // namespace
