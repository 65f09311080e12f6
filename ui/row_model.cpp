/*
 * Keeps the rows in order and gives each column a role number, Qt::UserRole + 1 plus its position
 * in the role list. roleNames, data and the changed roles in sync share that numbering and must
 * change together. Views read by number through data, while other callers can find a row with
 * indexOf and read it by role name with value. Rows change only in sync.
 */
#include "ui/row_model.h"

#include <algorithm>

namespace tessora {

RowModel::RowModel(QList<QByteArray> roles, QObject* parent) : QAbstractListModel(parent), roles_(std::move(roles)) {}

int RowModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant RowModel::data(const QModelIndex& index, int role) const {
  // The third role, Qt::UserRole + 3, gives column 2; built-in roles such as Qt::DisplayRole come
  // out negative and get an empty QVariant below.
  int column = role - Qt::UserRole - 1;
  if (!index.isValid() || size_t(index.row()) >= rows_.size()) return {};
  auto& values = rows_[size_t(index.row())].values;
  if (column < 0 || column >= values.size()) return {};
  return values[column];
}

QHash<int, QByteArray> RowModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names[Qt::UserRole + 1 + i] = roles_[i];
  return names;
}

QVariant RowModel::value(int row, const QString& role) const {
  int column = int(roles_.indexOf(role.toUtf8()));
  if (row < 0 || size_t(row) >= rows_.size() || column < 0) return {};
  return rows_[size_t(row)].values.value(column);
}

// A linear search: with duplicate keys the first row wins, and -1 means none.
int RowModel::indexOf(const QString& key) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].key == key) return int(i);
  return -1;
}

void RowModel::sync(std::vector<Row> rows) {
  const size_t before = rows_.size();
  // The stretch that differs: everything between a common head and tail.
  size_t head = 0;
  while (head < rows_.size() && head < rows.size() && rows_[head].key == rows[head].key) ++head;
  // The tail stops short of the head so that no row counts twice: from a, a to a the head is 1 and
  // the tail 0, leaving one row to remove.
  size_t tail = 0;
  while (tail < rows_.size() - head && tail < rows.size() - head &&
         rows_[rows_.size() - 1 - tail].key == rows[rows.size() - 1 - tail].key)
    ++tail;
  // From a b c d to a x d, head and tail are both 1: rows 1 to 2 go, then one row enters at 1.
  size_t oldMiddle = rows_.size() - head - tail;
  size_t newMiddle = rows.size() - head - tail;
  if (oldMiddle > 0) {
    // Qt takes an inclusive last row, hence the - 1; an empty stretch has none and is skipped.
    beginRemoveRows({}, int(head), int(head + oldMiddle - 1));
    rows_.erase(rows_.begin() + long(head), rows_.begin() + long(head + oldMiddle));
    endRemoveRows();
  }
  if (newMiddle > 0) {
    beginInsertRows({}, int(head), int(head + newMiddle - 1));
    rows_.insert(rows_.begin() + long(head), rows.begin() + long(head), rows.begin() + long(head + newMiddle));
    endInsertRows();
  }
  // Kept rows whose values changed.
  for (size_t i = 0; i < rows.size(); ++i) {
    // Both lists now hold the same keys in the same order, so one index serves both.
    if (rows_[i].values == rows[i].values) continue;
    QList<int> changed;
    for (int c = 0; c < rows[i].values.size(); ++c)
      if (c >= rows_[i].values.size() || rows_[i].values[c] != rows[i].values[c]) changed << Qt::UserRole + 1 + c;
    rows_[i].values = rows[i].values;
    Q_EMIT dataChanged(index(int(i)), index(int(i)), changed);
  }
  if (before != rows_.size()) Q_EMIT countChanged();
}

}  // namespace tessora
