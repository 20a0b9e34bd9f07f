// The lists of the journal window (local and team) read a page at a time, and their time texts.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <utility>

// Time texts of the journal's lists: local time to the millisecond.
QString JournalTimeText(qint64 utcMs);

// A list read from the journal a page at a time: the first page on Reload, the next ones when
// the view scrolls to the end.
template <typename Record> class CJournalPagedModel : public QAbstractTableModel {
  public:
    using PageReader = std::function<QList<Record>(int offset, int limit)>;
    static constexpr int kPageRows = 200;

    explicit CJournalPagedModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    void SetReader(PageReader reader) { m_reader = std::move(reader); }
    void Reload() {
        beginResetModel();
        m_rows.clear();
        m_atEnd = !m_reader;
        endResetModel();
        if (canFetchMore(QModelIndex())) fetchMore(QModelIndex());
    }
    const Record& At(int row) const { return m_rows[row]; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    bool canFetchMore(const QModelIndex& parent) const override { return !parent.isValid() && !m_atEnd; }
    void fetchMore(const QModelIndex& parent) override {
        if (parent.isValid() || m_atEnd) return;
        const QList<Record> page = m_reader(static_cast<int>(m_rows.size()), kPageRows);
        m_atEnd = page.size() < kPageRows;
        if (page.isEmpty()) return;
        beginInsertRows(QModelIndex(), static_cast<int>(m_rows.size()),
                        static_cast<int>(m_rows.size() + page.size()) - 1);
        m_rows.append(page);
        endInsertRows();
    }

  private:
    PageReader m_reader;
    QList<Record> m_rows;
    bool m_atEnd = true;
};
