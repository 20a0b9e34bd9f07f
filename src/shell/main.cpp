#include "shell/TavroApp.h"

int main(int argc, char** argv) {
    CTavroApp app(argc, argv);
    if (!app.InitInstance()) return 1;
    return app.exec();
}
