/*
 * Whole-file reads and writes through Qt. ReadLimitedFile checks the path's status and size with
 * std::filesystem before opening it, then reads at most one byte past the limit.
 * WriteFileAtomically goes through QSaveFile, which replaces the target only on commit.
 */
#include "platform/FileIo.h"

#include <QFile>
#include <QSaveFile>

#include <filesystem>

bool ReadLimitedFile(const std::string& path, std::int64_t limit, std::string* bytes, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    const std::string tooLarge = "larger than " + std::to_string(limit / 1024) + " KiB";
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::u8path(path), ec);
    if (ec || !std::filesystem::exists(status)) return fail("no such file");
    if (!std::filesystem::is_regular_file(status)) return fail("not a regular file");
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), ec);
    if (ec) return fail("cannot be read");
    if (size > static_cast<std::uintmax_t>(limit)) return fail(tooLarge);
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return fail("cannot be read: " + file.errorString().toStdString());
    // Asking for limit + 1 bytes lets a file that grew past the limit after the size check show up
    // as too large instead of being cut short; with limit 1024, a file grown to 2000 bytes gives
    // 1025 bytes and fails.
    const QByteArray read = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        return fail("cannot be read: " + file.errorString().toStdString());
    if (read.size() > limit) return fail(tooLarge);
    *bytes = read.toStdString();
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    QSaveFile file(QString::fromStdString(path));
    auto fail = [&](const QString& why) {
        if (error) *error = why.toStdString();
        return false;
    };
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        const QString why = file.errorString();
        // Cancelling drops the partly written temporary, so path keeps its old contents.
        file.cancelWriting();
        return fail(why);
    }
    if (!file.commit()) return fail(file.errorString());
    return true;
}
