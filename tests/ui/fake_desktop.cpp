// Stand-ins for a desktop's session services, on whatever session bus the
// environment names, for tests of the real window:
//   fake_desktop notifications  — org.freedesktop.Notifications; prints each
//                                 notification as a JSON line.
//   fake_desktop tray           — a StatusNotifierWatcher with a host; prints
//                                 each registered item's tool tip, status and
//                                 icon (a digest) whenever they change.
// Prints "ready" once its name is taken; runs until killed.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

namespace {

// Compact JSON escapes line breaks inside strings, so each object stays on one output line.
void say(const QJsonObject& line) {
  std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
  // Stdout is fully buffered when it is a pipe; without the flush a reading test would wait for
  // lines already printed.
  std::fflush(stdout);
}

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public Q_SLOTS:
  // The unnamed parameters are unused but must stay: Qt derives the D-Bus signature from the
  // parameter types, and callers' arguments have to match it.
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    say({{"app", app}, {"summary", summary}, {"body", body}});
    // Ids start at 1, and each call gets a new one, as the second argument is ignored.
    return ++count_;
  }
  QStringList GetCapabilities() { return {"body"}; }
  void CloseNotification(uint) {}
  // Non-const reference parameters become further output arguments after the return value, so the
  // reply carries four strings: fake, test, 1, 1.2.
  QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion) {
    vendor = "test";
    version = "1";
    protocolVersion = "1.2";
    return "fake";
  }

 private:
  uint count_ = 0;
};

// a(iiay): a digest of the biggest image.
QString pixmapDigest(const QDBusArgument& arg) {
  QByteArray best;
  int bestSide = 0;
  arg.beginArray();
  while (!arg.atEnd()) {
    int w = 0, h = 0;
    QByteArray data;
    arg.beginStructure();
    arg >> w >> h >> data;
    arg.endStructure();
    // Only width is compared, and strictly: of widths 16, 48 and 32 the 48 wins, and of equal
    // widths the first stays.
    if (w > bestSide) {
      bestSide = w;
      best = data;
    }
  }
  arg.endArray();
  // No image, or one without bytes, gives an empty string instead of the hash of nothing.
  return best.isEmpty() ? QString() : QString::fromLatin1(QCryptographicHash::hash(best, QCryptographicHash::Sha1).toHex());
}

class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    QString name = service, path = "/StatusNotifierItem";
    // A caller may pass just an object path; its bus name then comes from the message being
    // handled. "/Item" sent by ":1.42" is listed as ":1.42/Item", while "org.example.App" becomes
    // "org.example.App/StatusNotifierItem".
    if (service.startsWith('/')) {
      path = service;
      name = message().service();
    }
    items_ << name + path;
    // The slot takes no arguments, so signals with and without a payload can all share it; the new
    // state is fetched, not taken from the signal.
    for (const char* signal : {"NewIcon", "NewToolTip", "NewStatus", "NewAttentionIcon", "NewTitle"})
      QDBusConnection::sessionBus().connect(name, path, "org.kde.StatusNotifierItem", signal, this, SLOT(reread()));
    item_ = name;
    path_ = path;
    // Reports the initial state at once, without waiting for the first change signal.
    reread();
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private Q_SLOTS:
  void reread() {
    auto call = QDBusMessage::createMethodCall(item_, path_, "org.freedesktop.DBus.Properties", "GetAll");
    call << QString("org.kde.StatusNotifierItem");
    QDBusMessage answer = QDBusConnection::sessionBus().call(call);
    // A failed read prints nothing and leaves last_ alone, so the next signal compares against the
    // last state that was read.
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return;
    QVariantMap props = qdbus_cast<QVariantMap>(answer.arguments().first());
    QJsonObject line;
    line["status"] = props.value("Status").toString();
    line["iconName"] = props.value("IconName").toString();
    if (props.contains("IconPixmap")) line["icon"] = pixmapDigest(props.value("IconPixmap").value<QDBusArgument>());
    if (props.contains("ToolTip")) {
      // Const selects the reading overloads of beginStructure and endStructure; the non-const ones
      // are for writing.
      const QDBusArgument tip = props.value("ToolTip").value<QDBusArgument>();
      QString iconName, title, text;
      tip.beginStructure();
      tip >> iconName;
      // Called only to move the read position past the image array; the title and text come after
      // it.
      pixmapDigest(tip);
      tip >> title >> text;
      tip.endStructure();
      line["tooltip"] = title;
    }
    // Several signals for one change print one line. The first successful read is printed in any
    // case, since last_ starts empty and line has at least two keys.
    if (line != last_) {
      last_ = line;
      say(line);
    }
  }

 private:
  QStringList items_;
  QString item_, path_;
  QJsonObject last_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString mode = argc > 1 ? argv[1] : "";
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::fprintf(stderr, "no session bus\n"), 1;
  QObject* service = nullptr;
  QString name, path;
  if (mode == "notifications") {
    service = new Notifications;
    name = "org.freedesktop.Notifications";
    path = "/org/freedesktop/Notifications";
  } else if (mode == "tray") {
    service = new Watcher;
    name = "org.kde.StatusNotifierWatcher";
    path = "/StatusNotifierWatcher";
  } else {
    return std::fprintf(stderr, "usage: fake_desktop notifications|tray\n"), 2;
  }
  // The object is exported before the name is taken, so whoever sees the name appear can call it
  // straight away.
  if (!bus.registerObject(path, service, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties))
    return std::fprintf(stderr, "cannot register %s\n", qPrintable(path)), 1;
  if (!bus.registerService(name)) return std::fprintf(stderr, "cannot take %s\n", qPrintable(name)), 1;
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "fake_desktop.moc"
