#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <optional>

#include "core/storage/storage_keys.h"

// Protected per-user storage for secrets. Reads give none for an absent key; failures throw
// StorageError. Nothing here ever falls back to storing a secret in the clear.
class SecureStore {
 public:
  virtual ~SecureStore() = default;
  virtual QCoro::Task<std::optional<QString>> read(SecureKey key) = 0;
  virtual QCoro::Task<void> write(SecureKey key, QString value) = 0;
  virtual QCoro::Task<void> remove(SecureKey key) = 0;
};

// The platform's protected storage through QtKeychain (Credential Manager, Secret Service,
// Keychain).
class KeychainSecureStore : public SecureStore {
 public:
  explicit KeychainSecureStore(QString serviceName = QStringLiteral("Varrowmede"));
  QCoro::Task<std::optional<QString>> read(SecureKey key) override;
  QCoro::Task<void> write(SecureKey key, QString value) override;
  QCoro::Task<void> remove(SecureKey key) override;

 private:
  QString _serviceName;
};

// In memory, for tests: seeded values, and a switch that makes the store unavailable.
class MemorySecureStore : public SecureStore {
 public:
  QHash<QString, QString> values;
  bool unavailable = false;
  QSet<QString> failingKeys;

  QCoro::Task<std::optional<QString>> read(SecureKey key) override;
  QCoro::Task<void> write(SecureKey key, QString value) override;
  QCoro::Task<void> remove(SecureKey key) override;

 private:
  void check(const QString& key) const;
};
