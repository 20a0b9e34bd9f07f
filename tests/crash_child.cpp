// A copy of the program that crashes on purpose, for the crash-dump tests:
//   melsa-crash-child worker   a null write in the command worker thread
//   melsa-crash-child window   an exception that nothing catches, thrown on the window's thread
//   melsa-crash-child none     no crash: closes the window after start-up
// It starts exactly like the program (the main frame installs the crash filter), then crashes
// from the event loop.
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "link/SerialCommand.h"
#include "shell/MainFrame.h"
#include "shell/TavroApp.h"

namespace {

class CrashingCommand : public CSerialCommandBase {
  public:
    [[gnu::noinline]] int Execute() override {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 1;
    }
};

[[gnu::noinline]] void ThrowOnWindowThread() {
    throw std::runtime_error("nothing catches this");
}

} // namespace

int main(int argc, char** argv) {
    CTavroApp app(argc, argv);
    if (!app.InitInstance()) return 1;
    const char* mode = argc > 1 ? argv[1] : "none";
    QTimer::singleShot(0, &app, [mode] {
        std::fprintf(stderr, "crashing: %s\n", mode);
        if (std::strcmp(mode, "worker") == 0)
            CSerialCommandPool::GetInstance().AddCommand(new CrashingCommand, 1);
        else if (std::strcmp(mode, "window") == 0)
            ThrowOnWindowThread();
        else
            QCoreApplication::exit(0);
    });
    return app.exec();
}
