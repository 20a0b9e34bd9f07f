// The document: no content, it only carries the window title.
#pragma once

#include <QString>

class CTavroDoc {
  public:
    // A new document is titled "伺服控制器".
    void OnNewDocument() { m_title = QStringLiteral("伺服控制器"); }
    const QString& GetTitle() const { return m_title; }
    void SetTitle(const QString& title) { m_title = title; }
    bool IsModified() const { return false; }

  private:
    QString m_title = QStringLiteral("伺服控制器");
};
