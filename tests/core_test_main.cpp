// The main of every test without windows. With no application object, Qt takes the first thread
// that touches its thread data for the main one; a test whose threads reach Qt (a journal, the
// uploader) before the main thread does would then leave the main thread's data unowned when
// those threads end, and LeakSanitizer reports it. Touching it here first keeps the main thread
// Qt's main thread, as the programs' application objects do.
#include <QThread>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    (void)QThread::currentThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
