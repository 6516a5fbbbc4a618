/*
 * Admits one upload at a time through a flag: a begin clears the last result, a finish stores the
 * new one.
 */
#include "core/state/diagnostics_part.h"

bool DiagnosticsPart::beginUpload() {
  if (_uploading) return false;
  _uploading = true;
  _uploadResult.reset();
  return true;
}

void DiagnosticsPart::finishUpload(bool succeeded) {
  _uploadResult = succeeded ? QStringLiteral("success") : QStringLiteral("fail");
  _uploading = false;
}
