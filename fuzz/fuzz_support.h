#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/api/api_client.h"
#include "core/api/api_exception.h"
#include "core/api/charset.h"
#include "core/api/json_text.h"
#include "core/common/errors.h"
#include "core/repositories/node_debug_file.h"

// Shared set-up of the fuzz targets: one application object, no log output, no files written.
namespace fuzz_support {

inline void initialize(int* argc, char*** argv) {
  static QCoreApplication* app = nullptr;
  if (app) return;
  app = new QCoreApplication(*argc, *argv);
  // The parsers log every node and heartbeat; on stderr that would drown the fuzzer's output.
  QLoggingCategory::setFilterRules(QStringLiteral("varrowmede.*=false"));
  // Parsed nodes are also appended to a debug file; a directory that cannot exist keeps the run
  // from writing one beside the fuzzer.
  node_debug_file::setDirectory(QStringLiteral("/nonexistent/varrowmede-fuzz"));
}

inline QByteArray bytes(const uint8_t* data, size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// The body as the API client reads it: UTF-8 with replacement characters, trimmed, then any JSON
// value at the top level.
inline std::optional<QJsonValue> jsonBody(const uint8_t* data, size_t size) {
  const QString text = charset::decodeUtf8(bytes(data, size)).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return json_text::parseValue(text.toUtf8());
}

// A reply with status 200 as the API client turns it into an object; none when it rejects it.
inline std::optional<QJsonObject> jsonObjectBody(const uint8_t* data, size_t size) {
  ApiClient::Response response;
  response.status = 200;
  response.body = bytes(data, size);
  try {
    return ApiClient::_parseJsonResponse(response);
  } catch (const FormatError&) {
  } catch (const ApiException&) {
  }
  return std::nullopt;
}

// A property every input must keep; breaking it is a finding like a crash.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// Runs a parser step: the documented rejections (FormatError, ApiException) are expected; any
// other exception escapes and is reported by the fuzzer.
template <typename F>
void expectingRejections(F&& step) {
  try {
    step();
  } catch (const FormatError&) {
  } catch (const ApiException&) {
  }
}

}  // namespace fuzz_support

#define VARROWMEDE_FUZZ_INIT                                     \
  extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { \
    fuzz_support::initialize(argc, argv);                        \
    return 0;                                                    \
  }
