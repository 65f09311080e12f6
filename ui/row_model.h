// A list model of keyed rows for the views. `sync` takes the whole new list
// and tells the views only what changed (rows removed or inserted in one
// stretch, changed values), so lists keep their scroll position and
// delegates while the state underneath changes. Owns its rows; main thread
// only, like every Qt model.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVector>

#include <vector>

namespace tessora {

class RowModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  struct Row {
    QString key;
    QVector<QVariant> values;  // in the order of the role names
  };

  RowModel(QList<QByteArray> roles, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(rows_.size()); }

  void sync(std::vector<Row> rows);
  // A row's value by role name (tests and C++ callers).
  Q_INVOKABLE QVariant value(int row, const QString& role) const;
  Q_INVOKABLE int indexOf(const QString& key) const;

 Q_SIGNALS:
  void countChanged();

 private:
  QList<QByteArray> roles_;
  std::vector<Row> rows_;
};

}  // namespace tessora
