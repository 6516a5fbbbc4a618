#pragma once

#include <QString>
#include <optional>

// The diagnostic report's upload: whether one runs and how the last one ended.
class DiagnosticsPart {
 public:
  bool uploading() const { return _uploading; }
  const std::optional<QString>& uploadResult() const { return _uploadResult; }
  // False when an upload already runs.
  bool beginUpload();
  void finishUpload(bool succeeded);
  void clearResult() { _uploadResult.reset(); }
  void setUploading(bool value) { _uploading = value; }

 private:
  bool _uploading = false;
  std::optional<QString> _uploadResult;
};
