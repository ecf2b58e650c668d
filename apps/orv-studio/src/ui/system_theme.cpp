/*
 * Reports the desktop's colour preference over the session D-Bus. start() subscribes to changes
 * and then asks for the current value; both answers go through portal_uint and leave as
 * scheme_changed with the portal's raw number. An error, or a value that holds no number, emits
 * nothing.
 */
#include "ui/system_theme.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace ui {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
}  // namespace

std::optional<quint32> portal_uint(const QVariant& v) {
  QVariant inner = v;
  // Read wraps its number in one variant more than the change signal does, so layers are peeled
  // until another type appears, three at most.
  for (int i = 0; i < 3 && inner.canConvert<QDBusVariant>() && inner.metaType() == QMetaType::fromType<QDBusVariant>();
       ++i)
    inner = qvariant_cast<QDBusVariant>(inner).variant();
  bool ok = false;
  const quint32 n = inner.toUInt(&ok);
  return ok ? std::optional<quint32>(n) : std::nullopt;
}

SystemColorScheme scheme_from_portal(quint32 v) {
  return SystemColorScheme{v == 1 ? 2u : v == 2 ? 1u : 0u};
}

SystemThemeWatcher::SystemThemeWatcher(QObject* parent) : QObject(parent) {}

void SystemThemeWatcher::start() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Subscribed before the read, so that a change made while the read is under way is still
  // reported.
  bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
              SLOT(on_setting_changed(QString, QString, QDBusVariant)));
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  call << kNamespace << kKey;
  // Asynchronous: no waiting on the GUI thread, no nested event loop.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    const QDBusMessage reply = w->reply();
    // A call unanswered after 2000 ms also finishes here, as an error message, and is dropped.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
      if (auto v = portal_uint(reply.arguments().front())) emit scheme_changed(*v);
    w->deleteLater();
  });
}

void SystemThemeWatcher::on_setting_changed(const QString& ns, const QString& key, const QDBusVariant& value) {
  // The portal sends this signal for its other settings too.
  if (ns != kNamespace || key != kKey) return;
  if (auto v = portal_uint(value.variant())) emit scheme_changed(*v);
}

}  // namespace ui
