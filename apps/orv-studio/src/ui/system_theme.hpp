#pragma once
// The desktop's light/dark preference through the desktop portal (org.freedesktop.appearance
// color-scheme). Without a portal nothing is reported and the studio stays light.

#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <optional>

#include "message.hpp"

namespace ui {

class SystemThemeWatcher : public QObject {
  Q_OBJECT

 public:
  explicit SystemThemeWatcher(QObject* parent = nullptr);
  /// Asks for the current value (asynchronously) and follows its changes.
  void start();

 signals:
  /// The portal's colour-scheme value: 1 prefers dark, 2 prefers light, 0 no preference.
  void scheme_changed(quint32 value);

 private slots:
  void on_setting_changed(const QString& ns, const QString& key, const QDBusVariant& value);
};

/// The portal's value as the loop's colour scheme: prefer-dark (1) is dark (2); prefer-light (2)
/// becomes 1 and no preference 0, both not dark.
SystemColorScheme scheme_from_portal(quint32 portal_value);

/// The number inside a portal reply, which may be wrapped in one or two variants.
std::optional<quint32> portal_uint(const QVariant& v);

}  // namespace ui
