// Route table parsing speed, one measurement per process so that no side finds an allocator warmed
// by another side or by making the inputs.
//
//   bench_route_parse generate DIR        writes the generated tables into DIR
//   bench_route_parse run OPERATION FILE  times OPERATION once on FILE's text and prints
//       "RESULT <operation> <file> <seconds> <entries> <digest>"
//
// Operations: extractCidrs and parseRouteList (the project's), plainScan (a plain scanner kept
// here as the reference: one pass, one output buffer, the same matching and de-duplication).
// The timed part starts with the decoded text in memory and ends after the result is freed; the
// digest (SHA-256 of the entries, each followed by a line feed, as UTF-8) is taken outside it.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/repositories/backend_parsers.h"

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

int generate(const QDir& dir) {
  QDir().mkpath(dir.path());
  for (const auto& [label, size] :
       {std::pair{"1mb", kMegabyte}, std::pair{"20mb", 20 * kMegabyte}}) {
    const QString suffix = QString::fromLatin1(label);
    const QJsonArray list = blockList(size, 11);
    const QByteArray listText = QJsonDocument(list).toJson(QJsonDocument::Compact);
    const QJsonObject envelope{
        {QStringLiteral("code"), 200},
        {QStringLiteral("data"),
         QJsonObject{{QStringLiteral("routes"), QString::fromUtf8(listText)}}}};
    const std::pair<QString, QByteArray> files[] = {
        {QStringLiteral("plain_") + suffix + QStringLiteral(".txt"), plainTable(size, 7)},
        {QStringLiteral("list_") + suffix + QStringLiteral(".json"), listText},
        {QStringLiteral("envelope_") + suffix + QStringLiteral(".json"),
         QJsonDocument(envelope).toJson(QJsonDocument::Compact)}};
    for (const auto& [name, bytes] : files) {
      if (!writeFile(dir.filePath(name), bytes)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(dir.filePath(name)));
        return 1;
      }
    }
  }
  return 0;
}

// ---- The reference: a plain scanner over the same UTF-16 text ----

inline bool plainWord(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
         c == u'_';
}

// Four groups of one to three digits ("." between, "/" after) and one or two digits, ending where
// a word ends. Returns the length, or 0; `key` gets each group's digit count and value.
size_t plainMatch(const char16_t* s, size_t n, size_t p, uint64_t& key) {
  size_t q = p;
  key = 0;
  for (int group = 0; group < 5; ++group) {
    const size_t start = q;
    unsigned value = 0;
    while (q < n && q - start < 4 && s[q] >= u'0' && s[q] <= u'9')
      value = value * 10 + (s[q++] - u'0');
    const size_t digits = q - start;
    if (digits < 1 || digits > (group < 4 ? 3u : 2u)) return 0;
    key = (key << 12) | (digits << 10) | value;
    if (group < 4) {
      if (q >= n || s[q] != (group < 3 ? u'.' : u'/')) return 0;
      ++q;
    }
  }
  if (q < n && plainWord(s[q])) return 0;
  return q - p;
}

// Open addressing over non-zero keys, three quarters full at most.
class PlainSet {
 public:
  bool insert(uint64_t key) {
    if ((_size + 1) * 4 > _slots.size() * 3) grow();
    for (size_t i = slot(key);; i = (i + 1) & (_slots.size() - 1)) {
      if (_slots[i] == key) return false;
      if (_slots[i] == 0) {
        _slots[i] = key;
        ++_size;
        return true;
      }
    }
  }

 private:
  size_t slot(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> (64 - _bits); }
  void grow() {
    std::vector<uint64_t> old = std::move(_slots);
    ++_bits;
    _slots.assign(size_t(1) << _bits, 0);
    for (const uint64_t key : old) {
      if (key == 0) continue;
      size_t i = slot(key);
      while (_slots[i] != 0) i = (i + 1) & (_slots.size() - 1);
      _slots[i] = key;
    }
  }

  std::vector<uint64_t> _slots;
  size_t _size = 0;
  int _bits = 9;
};

// Every new block followed by a line feed, in one buffer. Each block ends before a character
// that is not part of it, so the text's length bounds the output: reserved once, only the part
// written is ever touched.
std::u16string plainScan(const char16_t* s, size_t n) {
  std::u16string out;
  out.reserve(n + 1);
  PlainSet seen;
  size_t i = 0;
  while (i < n) {
    if (!plainWord(s[i])) {
      ++i;
      continue;
    }
    uint64_t key = 0;
    const size_t length = s[i] >= u'0' && s[i] <= u'9' ? plainMatch(s, n, i, key) : 0;
    if (length > 0) {
      if (seen.insert(key)) {
        out.append(s + i, length);
        out.push_back(u'\n');
      }
      i += length;
      continue;
    }
    while (i < n && plainWord(s[i])) ++i;
  }
  return out;
}

// ---- One timed run ----

QString digestOf(const QString& joined) {
  return QString::fromLatin1(
      QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QString joinedEntries(const QStringList& entries) {
  QString joined;
  for (const QString& entry : entries) joined += entry + QLatin1Char('\n');
  return joined;
}

int run(const QString& operation, const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
    return 1;
  }
  const QString text = backend_parsers::_decodeResponseBody(file.readAll());
  file.close();

  qsizetype entries = 0;
  QString joined;
  const auto start = std::chrono::steady_clock::now();
  if (operation == QLatin1String("extractCidrs")) {
    const QStringList found = backend_parsers::_extractCidrs(text);
    entries = found.size();
  } else if (operation == QLatin1String("parseRouteList")) {
    const QStringList found = backend_parsers::_parseRouteList(text);
    entries = found.size();
  } else if (operation == QLatin1String("plainScan")) {
    const std::u16string found = plainScan(QStringView(text).utf16(), size_t(text.size()));
    entries = std::count(found.begin(), found.end(), u'\n');
  } else {
    std::fprintf(stderr, "unknown operation %s\n", qPrintable(operation));
    return 2;
  }
  const auto stop = std::chrono::steady_clock::now();

  // The same call again, untimed, for the digest.
  if (operation == QLatin1String("extractCidrs")) {
    joined = joinedEntries(backend_parsers::_extractCidrs(text));
  } else if (operation == QLatin1String("parseRouteList")) {
    joined = joinedEntries(backend_parsers::_parseRouteList(text));
  } else {
    const std::u16string found = plainScan(QStringView(text).utf16(), size_t(text.size()));
    joined = QString::fromUtf16(found.data(), qsizetype(found.size()));
  }
  std::printf("RESULT %s %s %.6f %lld %s\n", qPrintable(operation),
              qPrintable(QFileInfo(path).fileName()),
              std::chrono::duration<double>(stop - start).count(), static_cast<long long>(entries),
              qPrintable(digestOf(joined)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (mode == QLatin1String("generate") && argc == 3) {
    return generate(QDir(QString::fromLocal8Bit(argv[2])));
  }
  if (mode == QLatin1String("run") && argc == 4) {
    return run(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  }
  std::fprintf(stderr, "usage: %s generate DIR | run OPERATION FILE\n", argv[0]);
  return 2;
}
