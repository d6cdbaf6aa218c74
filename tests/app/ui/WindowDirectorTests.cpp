#include "VuvoVuvad/ui/WindowDirector.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>

namespace vuvo {
namespace {

class WindowDirectorTest : public ::testing::Test {
protected:
    WindowDirectorTest() {
        m_director.define({QStringLiteral("activity-log"), QStringLiteral("Activity"),
                           QSize(720, 460), QSize(400, 240), [this] {
                               ++m_made;
                               return new QLabel;
                           }});
    }

    WindowDirector m_director;
    int m_made = 0;
};

TEST_F(WindowDirectorTest, OpeningTwiceShowsOneWindowWithItsTitleAndSize) {
    QWidget* first = m_director.open(QStringLiteral("activity-log"));
    QWidget* second = m_director.open(QStringLiteral("activity-log"));

    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(m_made, 1);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Activity"));
    EXPECT_EQ(first->size(), QSize(720, 460));
    EXPECT_EQ(first->minimumSize(), QSize(400, 240));
}

TEST_F(WindowDirectorTest, AClosedWindowIsGoneAndTheNextOpeningBuildsItAgain) {
    QPointer<QWidget> first = m_director.open(QStringLiteral("activity-log"));
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(m_director.window(QStringLiteral("activity-log")), nullptr);
    EXPECT_NE(m_director.open(QStringLiteral("activity-log")), nullptr);
    EXPECT_EQ(m_made, 2);
}

TEST_F(WindowDirectorTest, AnUndeclaredIdentifierOpensNothing) {
    EXPECT_EQ(m_director.open(QStringLiteral("nothing-here")), nullptr);
    EXPECT_EQ(m_made, 0);
}

} // namespace
} // namespace vuvo
