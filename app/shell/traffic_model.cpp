#include "app/shell/traffic_model.h"

#include <algorithm>

void CTrafficModel::Sync(const CTrafficLines& lines) {
  if (InStep(lines)) return;
  const int count = lines.Count();
  const uint64_t added = lines.Newest() - m_Newest;
  // The new lines are the list's first `fresh`; the rest were already rows here, the
  // first `keep` of them (a list grows by at most one line per line added).
  const int fresh = static_cast<int>(std::min<uint64_t>(added, static_cast<uint64_t>(count)));
  const int keep = std::min(count - fresh, static_cast<int>(m_Rows.size()));
  if (keep < static_cast<int>(m_Rows.size())) {
    beginRemoveRows(QModelIndex(), keep, static_cast<int>(m_Rows.size()) - 1);
    m_Rows.resize(static_cast<size_t>(keep));
    endRemoveRows();
  }
  if (fresh > 0) {
    beginInsertRows(QModelIndex(), 0, fresh - 1);
    for (int i = fresh - 1; i >= 0; --i) m_Rows.push_front(QString::fromStdString(lines.Lines()[static_cast<size_t>(i)]));
    endInsertRows();
  }
  m_Newest = lines.Newest();
}

int CTrafficModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_Rows.size());
}

QVariant CTrafficModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.column() != 0 || index.row() >= static_cast<int>(m_Rows.size())) {
    return {};
  }
  return m_Rows[static_cast<size_t>(index.row())];
}

QVariant CTrafficModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole) return QStringLiteral("Internet Traffic");
  return {};
}
