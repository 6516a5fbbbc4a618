// Throughput of the route table parsers on generated tables of 1 MB and 20 MB.
// Usage: bench_route_parse DIR   (writes the inputs into DIR, then times them)
// Prints one "RESULT <operation> <file> <MB/s> <entries>" line per measurement.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

#include "core/repositories/http_backend_repository.h"

namespace {

constexpr qint64 kMegabyte = 1000 * 1000;

QString randomBlock(QRandomGenerator& random) {
  return QStringLiteral("%1.%2.%3.0/%4")
      .arg(random.bounded(1, 224))
      .arg(random.bounded(256))
      .arg(random.bounded(256))
      .arg(random.bounded(8, 33));
}

// One block per line, about one in ten repeated, with comment lines and stray numbers between.
QByteArray plainTable(qint64 size, quint32 seed) {
  QRandomGenerator random(seed);
  QStringList recent;
  QByteArray out;
  out.reserve(size + 64);
  while (out.size() < size) {
    const int roll = random.bounded(100);
    QString line;
    if (roll < 3) {
      line =
          QStringLiteral("# region %1 updated 2024-05-%2").arg(random.bounded(1000)).arg(roll + 10);
    } else if (roll < 13 && !recent.isEmpty()) {
      line = recent[random.bounded(recent.size())];
    } else {
      line = randomBlock(random);
      if (recent.size() < 4096)
        recent.append(line);
      else
        recent[random.bounded(recent.size())] = line;
    }
    out += line.toUtf8();
    out += '\n';
  }
  return out;
}

QJsonArray blockList(qint64 approxBytes, quint32 seed) {
  QRandomGenerator random(seed);
  QJsonArray list;
  qint64 bytes = 2;
  while (bytes < approxBytes) {
    const QString block = randomBlock(random);
    bytes += block.size() + 3;
    list.append(block);
  }
  return list;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

template <typename F>
double bestSeconds(int runs, F&& run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer clock;
    clock.start();
    run();
    best = std::min(best, static_cast<double>(clock.nsecsElapsed()) / 1e9);
  }
  return best;
}

void report(const char* operation, const QString& name, qint64 bytes, double seconds,
            qsizetype entries) {
  std::printf("RESULT %s %s %.1f %lld  (%.3f s)\n", operation, qPrintable(name),
              static_cast<double>(bytes) / kMegabyte / seconds, static_cast<long long>(entries),
              seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(dir.path());

  struct Input {
    QString name;
    QByteArray bytes;
  };
  QList<Input> inputs;
  for (const auto& [label, size] :
       {std::pair{"1mb", kMegabyte}, std::pair{"20mb", 20 * kMegabyte}}) {
    const QString suffix = QString::fromLatin1(label);
    inputs.append(
        {QStringLiteral("plain_") + suffix + QStringLiteral(".txt"), plainTable(size, 7)});
    const QJsonArray list = blockList(size, 11);
    const QByteArray listText = QJsonDocument(list).toJson(QJsonDocument::Compact);
    inputs.append({QStringLiteral("list_") + suffix + QStringLiteral(".json"), listText});
    const QJsonObject envelope{
        {QStringLiteral("code"), 200},
        {QStringLiteral("data"),
         QJsonObject{{QStringLiteral("routes"), QString::fromUtf8(listText)}}}};
    inputs.append({QStringLiteral("envelope_") + suffix + QStringLiteral(".json"),
                   QJsonDocument(envelope).toJson(QJsonDocument::Compact)});
  }

  for (const Input& input : inputs) {
    if (!writeFile(dir.filePath(input.name), input.bytes)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(dir.filePath(input.name)));
      return 1;
    }
    const QString text = HttpBackendRepository::_decodeResponseBody(input.bytes);
    const int runs = input.bytes.size() > 5 * kMegabyte ? 3 : 10;
    if (input.name.startsWith(QLatin1String("plain_"))) {
      qsizetype found = 0;
      const double seconds =
          bestSeconds(runs, [&] { found = HttpBackendRepository::_extractCidrs(text).size(); });
      report("extractCidrs", input.name, input.bytes.size(), seconds, found);
    }
    qsizetype parsed = 0;
    const double seconds =
        bestSeconds(runs, [&] { parsed = HttpBackendRepository::_parseRouteList(text).size(); });
    report("parseRouteList", input.name, input.bytes.size(), seconds, parsed);
  }
  return 0;
}
