// A station for the team journal's tests: records writes into its journal the way the link does
// (committed as "sent" before the request, completed after it) while an uploader runs, in phases.
//   melsa-team-writer JOURNAL URL SLAVE ROWS PHASES
// After each phase it prints "phase N" and waits for a line on its input (the test changes the
// server's state meanwhile). After the last one it waits until nothing is left to upload, prints
// "drained" and ends (exit 0), or gives up after two minutes (exit 3).
#include <QCoreApplication>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "journal/Journal.h"
#include "team/Uploader.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 6) {
        std::cerr << "usage: melsa-team-writer JOURNAL URL SLAVE ROWS PHASES\n";
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int slave = std::stoi(argv[3]);
    const int rows = std::stoi(argv[4]);
    const int phases = std::stoi(argv[5]);
    team::Uploader uploader(path, argv[2]);
    uploader.Start();
    journal::Journal j(path);
    int written = 0;
    for (int phase = 1; phase <= phases; ++phase) {
        for (; written < rows * phase / phases; ++written) {
            journal::ChangeRecord c;
            c.link = QStringLiteral("/dev/ttyTEAM");
            c.slave = slave;
            c.group = 2; // PA
            c.row = written % 50;
            c.written = written;
            c.source = WriteSource::ToolCommand;
            c.result = journal::WriteResult::Sent;
            const qint64 id = j.RecordWrite(c);
            if (id == 0 || !j.SetWriteResult(id, journal::WriteResult::Written)) {
                std::cerr << "recording failed: " << j.LastError().toStdString() << "\n";
                return 1;
            }
            uploader.Wake();
        }
        std::cout << "phase " << phase << std::endl;
        std::string line;
        if (!std::getline(std::cin, line)) return 1;
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        const team::Uploader::Status s = uploader.GetStatus();
        if (s.pending == 0 && s.error.empty()) break;
        if (std::chrono::steady_clock::now() > giveUp) {
            std::cerr << "still " << s.pending << " rows waiting: " << s.error << "\n";
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    uploader.Stop();
    std::cout << "drained" << std::endl;
    return 0;
}
