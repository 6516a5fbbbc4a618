// The query rebuild of web addresses that carry the session's credentials.
#include <QUrl>

#include "core/state/app_controller.h"
#include "core/storage/preferences_store.h"
#include "core/storage/secure_store.h"
#include "fuzz_support.h"
#include "support/app_controller_test_access.h"

using fuzz_support::require;

namespace {

// One controller for the whole run: building one per input would spend the time in set-up.
AppController& controller() {
  static MemoryPreferencesStore* preferences = new MemoryPreferencesStore;
  static MemorySecureStore* secrets = new MemorySecureStore;
  static AppController* instance = [] {
    auto* created = new AppController(nullptr, nullptr, preferences, secrets);
    QCoreApplication::processEvents();
    return created;
  }();
  return *instance;
}

QString formDecode(QString text) {
  text.replace(QLatin1Char('+'), QLatin1Char(' '));
  return QUrl::fromPercentEncoding(text.toUtf8());
}

// The decoded value of the query parameter `name`, or none.
std::optional<QString> queryValue(const QString& url, const QString& name) {
  const QString query = QUrl(url).query(QUrl::FullyEncoded);
  for (const QString& pair : query.split(QLatin1Char('&'))) {
    const qsizetype eq = pair.indexOf(QLatin1Char('='));
    if (eq >= 0 && formDecode(pair.left(eq)) == name) return formDecode(pair.mid(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

VARROWMEDE_FUZZ_INIT

// Lines of the input: the address, a whitelist entry, the user name, the token, the session id.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QStringList fields = QString::fromUtf8(fuzz_support::bytes(data, size)).split(u'\n');
  const auto field = [&fields](qsizetype i) { return i < fields.size() ? fields[i] : QString(); };
  AppController& app = controller();
  LiInfo info;
  info.domain = QStringLiteral("vpn.example.com");
  info.webWhitelist = {QStringLiteral("https://portal.example.com"), field(1)};
  info.orvelUrl = QStringLiteral("https://orvel.example.com/");
  info.serviceUrl = QStringLiteral("https://svc.example.com");
  AppControllerTestAccess::of(app)._setIdentity(info.domain, field(2), QString());
  AppControllerTestAccess::of(app)._applySession(
      LoginSession{field(3), field(4), info, UserConfig{}});

  const QString url = field(0);
  const QString built = app.buildAuthUrl(url);
  if (built == url) return 0;
  // Credentials go only where the address already pointed, and arrive intact.
  require(QUrl(built).host() == QUrl(url).host());
  require(QUrl(built).scheme() == QUrl(url).scheme());
  require(queryValue(built, QStringLiteral("token")) == app.session().token());
  require(queryValue(built, QStringLiteral("session_id")) == app.session().sessionId());
  require(queryValue(built, QStringLiteral("username")) == app.username());
  return 0;
}
