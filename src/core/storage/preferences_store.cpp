/*
 * Stores preferences as named QVariant values behind typed reads and writes. The typed overloads
 * turn the key into its name and leave the access to readValue and writeValue, which either an INI
 * file or an in-memory table provides. An absent key gives none, so applying the key's default
 * value is left to the caller.
 */
#include "core/storage/preferences_store.h"

#include <QDir>
#include <QSettings>

#include "core/common/errors.h"
#include "core/storage/private_files.h"

QCoro::Task<std::optional<QString>> PreferencesStore::read(PreferenceKey<QString> key) {
  const auto value = co_await readValue(key.name());
  // A null variant counts as absent, so callers see one form of "no value".
  if (!value || value->isNull()) co_return std::nullopt;
  co_return value->toString();
}

QCoro::Task<std::optional<bool>> PreferencesStore::read(PreferenceKey<bool> key) {
  const auto value = co_await readValue(key.name());
  if (!value || value->isNull()) co_return std::nullopt;
  // A value read back from the file is the text "true"/"false"; toBool reads both forms.
  co_return value->toBool();
}

QCoro::Task<void> PreferencesStore::write(PreferenceKey<QString> key, QString value) {
  co_await writeValue(key.name(), value);
}

QCoro::Task<void> PreferencesStore::write(PreferenceKey<bool> key, bool value) {
  co_await writeValue(key.name(), value);
}

SettingsPreferencesStore::SettingsPreferencesStore(const QString& configDir) {
  private_files::ensureDirectory(configDir);
  // Made owner-only before QSettings writes it: its atomic rewrites keep an existing file's mode.
  private_files::ensureFile(QDir(configDir).filePath(QStringLiteral("preferences.ini")));
  _settings = std::make_unique<QSettings>(configDir + QStringLiteral("/preferences.ini"),
                                          QSettings::IniFormat);
}

// Defined here because the header only forward-declares QSettings, and unique_ptr needs the full
// type to delete it.
SettingsPreferencesStore::~SettingsPreferencesStore() = default;

QString SettingsPreferencesStore::filePath() const {
  return _settings->fileName();
}

QCoro::Task<std::optional<QVariant>> SettingsPreferencesStore::readValue(QString key) {
  // Picks up changes another process made to the file since the last access.
  _settings->sync();
  if (_settings->status() == QSettings::FormatError) {
    throw StorageError(QStringLiteral("preferences file is not readable: ") + filePath());
  }
  if (!_settings->contains(key)) co_return std::nullopt;
  co_return _settings->value(key);
}

QCoro::Task<void> SettingsPreferencesStore::writeValue(QString key, QVariant value) {
  _settings->setValue(key, value);
  // setValue alone may stay in memory; syncing now writes it out, so that a failure shows in the
  // status and reaches the caller.
  _settings->sync();
  if (_settings->status() != QSettings::NoError) {
    throw StorageError(QStringLiteral("cannot write preferences file: ") + filePath());
  }
  // In case the file was replaced meanwhile.
  private_files::restrictFile(filePath());
  co_return;
}

QCoro::Task<std::optional<QVariant>> MemoryPreferencesStore::readValue(QString key) {
  if (failReads || failingKeys.contains(key)) {
    throw StorageError(QStringLiteral("preferences read failed: ") + key);
  }
  if (!values.contains(key)) co_return std::nullopt;
  co_return values.value(key);
}

QCoro::Task<void> MemoryPreferencesStore::writeValue(QString key, QVariant value) {
  if (failWrites || failingKeys.contains(key)) {
    throw StorageError(QStringLiteral("preferences write failed: ") + key);
  }
  values.insert(key, value);
  // Counts successful writes only, since a failing one throws above.
  ++writeCount;
  // The body awaits nothing, so this statement is what makes it a coroutine.
  co_return;
}
