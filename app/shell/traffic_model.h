// What the traffic view shows: one column, "Internet Traffic", of the lines of a
// CTrafficLines as they were at the last Sync, newest on top. A Sync brings the rows
// up to date in at most two steps, whatever the number of lines added since: the
// lines the list has cut are removed from the bottom at once, and the new lines are
// inserted on top at once, so a view lays out and draws once per Sync, not once per
// line. UI thread only; no lock.
#pragma once

#include <cstdint>
#include <deque>

#include <QAbstractListModel>
#include <QString>

#include "app/shell/traffic_lines.h"

class CTrafficModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit CTrafficModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  // Makes the rows those of lines, newest first. Lines must be the same list at
  // every call (its sequence numbers tell which rows are new).
  void Sync(const CTrafficLines& lines);
  // True when the rows are those of lines.
  bool InStep(const CTrafficLines& lines) const { return m_Newest == lines.Newest(); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::deque<QString> m_Rows;  // newest first
  uint64_t m_Newest = 0;       // the sequence number of the line in row 0
};
