/*
 * Tracks one report upload at a time, from beginUpload, which clears the old result, to
 * finishUpload.
 */
#include "core/state/diagnostics_part.h"

#include "core/state/part_value.h"

bool DiagnosticsPart::beginUpload() {
  if (_uploading) return false;
  setUploading(true);
  setResult(std::nullopt);
  return true;
}

void DiagnosticsPart::finishUpload(bool succeeded) {
  setResult(succeeded ? QStringLiteral("success") : QStringLiteral("fail"));
  // Cleared last, so whoever reacts to the end of the upload already finds its result.
  setUploading(false);
}

void DiagnosticsPart::setUploading(bool value) {
  assignValue(this, _uploading, value, &DiagnosticsPart::uploadingChanged);
}

void DiagnosticsPart::setResult(std::optional<QString> result) {
  assignValue(this, _uploadResult, std::move(result), &DiagnosticsPart::uploadResultChanged);
}
