#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include "core/storage/storage_keys.h"

class QSettings;

// The key-value preferences store. Reads give none for an absent key; failures throw StorageError.
class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  QCoro::Task<std::optional<QString>> read(PreferenceKey<QString> key);
  QCoro::Task<std::optional<bool>> read(PreferenceKey<bool> key);
  QCoro::Task<void> write(PreferenceKey<QString> key, QString value);
  QCoro::Task<void> write(PreferenceKey<bool> key, bool value);

 protected:
  virtual QCoro::Task<std::optional<QVariant>> readValue(QString key) = 0;
  virtual QCoro::Task<void> writeValue(QString key, QVariant value) = 0;
};

// QSettings in INI form, in the configuration directory; the folder and the file are owner-only.
class SettingsPreferencesStore : public PreferencesStore {
 public:
  explicit SettingsPreferencesStore(const QString& configDir);
  ~SettingsPreferencesStore() override;
  QString filePath() const;

 protected:
  QCoro::Task<std::optional<QVariant>> readValue(QString key) override;
  QCoro::Task<void> writeValue(QString key, QVariant value) override;

 private:
  std::unique_ptr<QSettings> _settings;
};

// In memory, for tests: values can be seeded and reads or writes made to fail.
class MemoryPreferencesStore : public PreferencesStore {
 public:
  QHash<QString, QVariant> values;
  bool failReads = false;
  bool failWrites = false;
  QSet<QString> failingKeys;  // reads and writes of these keys fail
  int writeCount = 0;

 protected:
  QCoro::Task<std::optional<QVariant>> readValue(QString key) override;
  QCoro::Task<void> writeValue(QString key, QVariant value) override;
};
