/*
 * Answers DNS questions in JSON from two fixed names, the WireGuard host and the edge host behind
 * it, without asking a real resolver. A GET request is reduced to a lower-case name and a record
 * type number, and the answer list is built from those two values. The address comes from the demo
 * options; the server keeps no state of its own.
 */
#include "doh_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include "http_util.h"

namespace {

constexpr auto kEdgeHost = "edge.demo.varrowmede.test";
constexpr int kTypeA = 1;
constexpr int kTypeCname = 5;
constexpr int kStatusNoError = 0;
constexpr int kStatusNameError = 3;
constexpr int kTtl = 300;

// The record type asked for: "A", "AAAA", ... or its number; 0 when unknown.
int recordType(const QString& text) {
  if (text.isEmpty() || text.compare(QLatin1String("A"), Qt::CaseInsensitive) == 0) return kTypeA;
  if (text.compare(QLatin1String("AAAA"), Qt::CaseInsensitive) == 0) return 28;
  if (text.compare(QLatin1String("CNAME"), Qt::CaseInsensitive) == 0) return kTypeCname;
  bool ok = false;
  const int number = text.toInt(&ok);
  // A number passes as it is: "16" gives 16 and leads to a reply without records, while "TXT", "0"
  // and "65536" give 0, which handle() turns into Bad Request.
  return ok && number > 0 && number < 65536 ? number : 0;
}

QJsonObject record(const QString& name, int type, const QString& data) {
  return {{"name", name + QLatin1Char('.')}, {"type", type}, {"TTL", kTtl}, {"data", data}};
}

}  // namespace

DohServer::DohServer(DemoState& state, QObject* parent)
    : DemoListener(QStringLiteral("doh"), state.options().verbose, parent), _state(state) {}

void DohServer::handle(const QHttpServerRequest& request, QHttpServerResponder& responder) {
  const QString path = request.url().path();
  if ((path != QLatin1String(kPath) && path != QLatin1String("/resolve")) ||
      request.method() != QHttpServerRequest::Method::Get) {
    respond(responder, HttpStatus::NotFound, "text/plain; charset=utf-8", "not found\n");
    return;
  }
  const QUrlQuery query = request.query();
  QString name = query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded).toLower();
  if (name.endsWith(QLatin1Char('.'))) name.chop(1);
  const int type = recordType(query.queryItemValue(QStringLiteral("type")));
  if (name.isEmpty() || type == 0) {
    respondJson(responder, {{"Status", 1}, {"Comment", "name and type are required"}},
                HttpStatus::BadRequest);
    return;
  }

  const bool known = name == QLatin1String(kWireGuardHost) || name == QLatin1String(kEdgeHost);
  QJsonArray answer;
  if (known && (type == kTypeA || type == kTypeCname) && name == QLatin1String(kWireGuardHost)) {
    // For an A question about the WireGuard host this record comes first and the address follows
    // under the edge name, so the client can follow the chain. The data needs its own final dot,
    // because record() adds one to the name alone.
    answer.append(record(name, kTypeCname, QString::fromLatin1(kEdgeHost) + QLatin1Char('.')));
  }
  if (known && type == kTypeA) {
    const auto& peer = _state.options().wireGuardPeer;
    answer.append(record(QString::fromLatin1(kEdgeHost), kTypeA,
                         peer ? peer->endpointAddress : QStringLiteral("127.0.0.1")));
  }
  QJsonObject reply{
      {"Status", known ? kStatusNoError : kStatusNameError},
      {"TC", false},
      {"RD", true},
      {"RA", true},
      {"AD", false},
      {"CD", false},
      {"Question", QJsonArray{QJsonObject{{"name", name + QLatin1Char('.')}, {"type", type}}}}};
  // A known name asked for another type, such as AAAA, gets status 0 and no "Answer": the name
  // exists but has no such record.
  if (!answer.isEmpty()) reply.insert("Answer", answer);
  respond(responder, HttpStatus::Ok, "application/dns-json",
          QJsonDocument(reply).toJson(QJsonDocument::Compact));
}
