#pragma once

#include <QObject>
#include <QString>
#include <optional>

// The diagnostic report's upload: whether one runs and how the last one ended.
// Each setter raises the signals of the values it moved.
class DiagnosticsPart : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  bool uploading() const { return _uploading; }
  const std::optional<QString>& uploadResult() const { return _uploadResult; }
  // False when an upload already runs.
  bool beginUpload();
  void finishUpload(bool succeeded);
  void clearResult() { setResult(std::nullopt); }
  void setUploading(bool value);

 signals:
  void uploadingChanged();
  void uploadResultChanged();

 private:
  void setResult(std::optional<QString> result);

  bool _uploading = false;
  std::optional<QString> _uploadResult;
};
