#include <QMetaMethod>
#include <QtTest>
#include <algorithm>

#include "core/config/app_config.h"
#include "core/i18n/app_strings.h"

namespace {

void row(const char* key, const char* english, const char* chinese) {
  QTest::newRow(key) << QString::fromUtf8(key) << QString::fromUtf8(english)
                     << QString::fromUtf8(chinese);
}

// "err_login_failed" -> "errLoginFailed".
QString lowerCamel(const QString& key) {
  const QStringList words = key.split(u'_');
  QString name = words.first();
  for (qsizetype i = 1; i < words.size(); ++i) name += words[i].left(1).toUpper() + words[i].mid(1);
  return name;
}

}  // namespace

class TstAppStrings : public QObject {
  Q_OBJECT

 private slots:
  void bothTablesHaveTheSameFullKeySet() {
    const auto& en = AppStrings::forLocale(AppLocale::en);
    const auto& zh = AppStrings::forLocale(AppLocale::zh);
    QCOMPARE(en.locale(), AppLocale::en);
    QCOMPARE(zh.locale(), AppLocale::zh);

    QStringList ordered = AppStrings::keys();
    QCOMPARE(ordered.size(), 213);
    QCOMPARE(ordered.removeDuplicates(), 0);
    QCOMPARE(ordered.first(), QString("app_title"));
    QCOMPARE(ordered.last(), QString("err_engine_setting"));

    std::sort(ordered.begin(), ordered.end());
    QStringList enKeys = en.texts().keys();
    QStringList zhKeys = zh.texts().keys();
    std::sort(enKeys.begin(), enKeys.end());
    std::sort(zhKeys.begin(), zhKeys.end());
    QCOMPARE(enKeys, ordered);
    QCOMPARE(zhKeys, ordered);

    for (const auto* strings : {&en, &zh}) {
      for (auto it = strings->texts().cbegin(); it != strings->texts().cend(); ++it) {
        QVERIFY2(!it.value().trimmed().isEmpty(), qPrintable(it.key()));
        QVERIFY2(!it.value().contains(u'\uFFFD'), qPrintable(it.key()));
      }
    }
  }

  void givenTexts_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");  // null where only the English text is fixed
    row("app_title", "Varrowmede client", "Varrowmede client");
    row("ok", "OK", "确定");
    row("cancel", "Cancel", "取消");
    row("confirm", "Confirm", "确认");
    row("retry", "Retry", "重试");
    row("nav_connect", "Connect", "连接");
    row("nav_settings", "Settings", "设置");
    row("login_username", "Username", "用户名");
    row("login_password", "Password", "密码");
    row("connect_btn_connect", "Connect", "立即连接");
    row("connect_btn_disconnect", "Disconnect", "断开连接");
    row("connect_select_node", "Select Node", "选择节点");
    row("connect_downloading_route", "Downloading route table", "正在下载路由表");
    row("settings_title", "Settings", "设置");
    row("settings_log_upload", "Upload Logs", {});
    row("settings_log_uploading", "Uploading...", {});
    row("settings_log_upload_success", "Logs uploaded successfully", "日志上传成功");
    row("settings_log_upload_fail", "Log upload failed", "日志上传失败");
    row("split_hint", "Enter IP or C-segment, e.g. 192.168.1.1 or 10.0.0.*",
        "192.168.1.0  或  10.0.0.*");
    row("split_add", "Add", "添加");
    row("split_empty", "No routing rules", "暂无分流规则");
    row("messages_open", "Open", "打开");
    row("settings_logout_confirm", "Are you sure you want to sign out?", "确定要退出登录吗？");
    row("about_local_split", "About Local Split Routing", {});
    row("custom_route_list", "Custom Split Route List", "自定义分流列表");
    row("about_custom_split", "About Custom Split Routing", {});
    row("add_custom_route", "Add Custom Split Route", "添加自定义分流");
    row("about_add_route", "About Adding Routes", {});
    row("split_route_name", "Name (optional)", "名称（可选）");
    row("split_route_name_hint", "e.g. Office LAN", "如：公司内网");
    row("split_ip_label", "IP Address", "IP 地址");
    row("split_delete", "Delete", "删除");
    row("about_collapse", "Collapse", {});
    row("about_expand", "Expand", {});
    row("status_disconnected", "Disconnected", "未连接");
    row("status_connecting", "Connecting", "连接中");
    row("status_connected", "Connected", "已连接");
    row("status_disconnecting", "Disconnecting", "断开中");
    row("status_error", "Error", "异常");
    row("err_field_empty", "Service address, username and password are required",
        "服务地址、用户名、密码不能为空");
    row("err_login_failed", "Login failed", "登录失败");
    row("err_connect_failed", "Connection failed", "连接失败");
    row("err_no_node", "Please select a node first", "请先选择接入节点");
    row("err_heartbeat_reconnect", "Heartbeat failed, reconnecting", "心跳连续失败，正在尝试重连");
    row("err_force_disconnect", "Server requested disconnect", "服务端要求断开连接");
    row("err_split_invalid", "Invalid format. Use x.x.x.x or x.x.x.*",
        "格式无效，请输入 x.x.x.x 或 x.x.x.*");
    row("err_split_duplicate", "Rule already exists", "已存在相同规则");
    row("add_service_title", "Add Service", "添加服务");
    row("add_service_description",
        "Enter the service address to add an SD-WAN service. You can start using it after "
        "verification.",
        {});
    row("add_service_button", "Add", "添加");
    row("add_service_welcome", "Add Varrowmede Service", "添加 Varrowmede 网域服务");
    row("add_service_verifying", "Verifying Service", "正在验证服务信息");
    row("add_service_verifying_desc", "Please wait while we verify your service information...",
        "请稍候，正在验证您输入的服务信息...");
    row("add_service_address", "Service Address", "服务地址");
    row("add_service_username", "Username", "用户账号");
    row("add_service_password", "Password", "用户密码");
    row("add_new_service", "Add New Service", "添加新服务");
    row("verify_success", "Service added successfully!", "服务添加成功！");
    row("site_dropdown_label", "Service Address", "服务地址");
    row("node_dropdown_label", "Select Node", "选择接入节点");
    row("service_web_title", "Service Info", "服务信息");
    row("service_web_loading", "Loading...", "加载中...");
    row("service_web_error", "Failed to load page", "页面加载失败");
    row("update_dialog_title", "Update Available", "发现新版本");
    row("update_dialog_content", "Version {version} is available", "版本 {version} 已发布");
    row("update_dialog_download", "Update Now", "立即更新");
    row("update_dialog_later", "Later", "稍后再说");
    row("update_dialog_required", "This update is required. Please install now.",
        "此更新为必要更新，请立即安装。");
    row("tutorial_welcome", "Welcome to Varrowmede", "欢迎使用 Varrowmede 网域");
    row("tutorial_step1",
        "Step 1: Add a Varrowmede service by entering the server address for verification.",
        "第一步：添加一个 Varrowmede 网域服务，输入服务器地址进行验证。");
    row("tutorial_step2", "Step 2: Select a node and protocol, then connect with one tap.",
        "第二步：选择节点和协议，一键连接。");
    row("tutorial_step3", "Step 3: View push messages and manage custom split routing.",
        "第三步：查看消息推送，管理自定义分流。");
    row("tutorial_done", "Get Started", "开始使用");
    row("tutorial_skip", "Skip", "跳过");
    row("tutorial_next", "Next", "下一步");
    row("nav_orvel", "Varrowmede", "Varrowmede");
    row("add_step1_hint", "Enter Varrowmede service address", "请输入 Varrowmede 网域服务地址");
    row("add_step2_hint_user", "Enter username", "请输入用户名");
    row("add_step2_hint_pwd", "Enter password", "请输入密码");
    row("err_service_not_found",
        "Service address not found. Please check the service info and try again",
        "服务地址不存在，请再次检查您输入的服务信息是否正确");
    row("err_service_disabled", "Service has been disabled", "目标服务已经被禁用");
    row("err_credentials_wrong", "Invalid username or password", "用户名密码错误");
    row("err_network_unavailable", "Network unavailable", "当前设备网络不可用");
    row("service_management", "Service Management", "服务管理");
    row("delete_service", "Delete Service", "删除服务");
    row("modify_user_info", "Modify User Info", "修改用户信息");
    row("switch_service", "Set as Default", "切换为默认");
    row("add_service_entry", "Add Service", "添加服务");
    row("server_address", "Server Address", "服务器地址");
    row("no_services", "No services yet", "暂无服务，请先添加");
    row("delete_service_confirm", "Delete this service?", "确定要删除此服务吗？");
    row("status_selected", "Default", "当前默认");
    row("split_toggle", "Split Routing", "分流开关");
    row("split_toggle_desc", "When off, all traffic goes through the service",
        "关闭后所有访问通过服务");
    row("external_control", "External Control", "客户端外部控制");
    row("external_control_desc", "Allow external apps to invoke this app", "允许外部调起本 App");
    row("external_control_prompt",
        "When enabled, your app can be invoked from web pages or other apps to connect. Enable?",
        "开启外部控制后，您可以通过扫码等方式，快速添加服务而无需手动输入信息，是否开启？");
    row("about_orvel", "About Varrowmede", {});
    row("about_orvel_team", "Varrowmede Team", {});
    row("visit_orvel_website", "Visit Varrowmede Website", {});
    row("about_orvel_contact", "Contact Us", {});
    row("log_select_service", "Select service provider", {});
    row("log_clear", "Clear Logs", {});
    row("log_clear_confirm", "Clear all logs?", "确定要清空日志吗？");
    row("log_cleared", "Logs cleared", "日志已清空");
    row("log_management", "Log Management", {});
    row("log_upload_about", "About uploading logs", {});
    row("log_empty", "No logs available", {});
    row("user_label", "User", "用户");
    row("change_user", "Switch", "更换");
    row("quick_service", "Quick Service", "快速服务");
    row("service_web_entry", "Service Page", "服务页面");
    row("local_split_routing", "Local Split Routing", "本地分流");
    row("close_window_title", "Currently Connected", "当前处于连接状态");
    row("close_window_message", "You are currently connected. Please choose an action:",
        "您当前已经连接服务，请选择操作：");
    row("close_disconnect_and_exit", "Disconnect & Exit", "断开连接并关闭软件");
    row("close_minimize_to_tray", "Keep connected & Minimize", "保持连接并最小化窗口");
  }
  void givenTexts() {
    QFETCH(QString, key);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    QCOMPARE(AppStrings::forLocale(AppLocale::en)[key], english);
    if (!chinese.isNull()) QCOMPARE(AppStrings::forLocale(AppLocale::zh)[key], chinese);
  }

  void buildSettingsInBothLanguages() {
    for (const AppLocale locale : {AppLocale::zh, AppLocale::en}) {
      const AppStrings strings(locale);
      QCOMPARE(strings.loginLiHint(), build_info::liHint());
      QCOMPARE(strings.aboutOrvelEmail(), build_info::contactEmail());
    }
  }

  void missingKeyYieldsTheKey() {
    const AppStrings strings(AppLocale::en);
    QCOMPARE(strings["no_such_key"], QString("no_such_key"));
    QCOMPARE(strings.value("Login failed"), QString("Login failed"));
    QCOMPARE(strings[""], QString(""));

    // The lookup QML calls on the value.
    const QMetaObject& meta = AppStrings::staticMetaObject;
    const QMetaMethod method = meta.method(meta.indexOfMethod("value(QString)"));
    QVERIFY(method.isValid());
    for (const QString& key : {QString("err_login_failed"), QString("no_such_key")}) {
      QString result;
      QVERIFY(method.invokeOnGadget(const_cast<AppStrings*>(&strings),
                                    Q_RETURN_ARG(QString, result), Q_ARG(QString, key)));
      QCOMPARE(result, strings[key]);
    }
    QCOMPARE(AppStrings::forLocale(AppLocale::en)["err_login_failed"], QString("Login failed"));
  }

  void accessorsFollowTheKeys() {
    const QHash<QString, QString> exceptions{{"connect_btn_connect", "connectButtonConnect"},
                                             {"connect_btn_disconnect", "connectButtonDisconnect"},
                                             {"retry", "retryLabel"}};
    const auto& zh = AppStrings::forLocale(AppLocale::zh);
    struct Accessor {
      QString key;
      QString name;
      QString text;
    };
    const QList<Accessor> accessors{
#define APP_STRING(KEY, ACCESSOR, EN, ZH) {KEY, #ACCESSOR, zh.ACCESSOR()},
#include "core/i18n/string_table.inc"
#undef APP_STRING
    };
    for (const Accessor& accessor : accessors) {
      QCOMPARE(accessor.name, exceptions.value(accessor.key, lowerCamel(accessor.key)));
      QCOMPARE(accessor.text, zh[accessor.key]);
    }

    const auto& en = AppStrings::forLocale(AppLocale::en);
    QCOMPARE(en.errLoginFailed(), QString("Login failed"));
    QCOMPARE(zh.errLoginFailed(), QString("登录失败"));
    QCOMPARE(en.connectButtonConnect(), QString("Connect"));
    QCOMPARE(zh.connectButtonDisconnect(), QString("断开连接"));
    QCOMPARE(zh.retryLabel(), QString("重试"));
    QCOMPARE(en.navOrvel(), QString("Varrowmede"));
  }

  void valuesOfOneLanguageShareTheirTable() {
    const AppStrings made(AppLocale::en);
    QVERIFY(made.texts().isSharedWith(AppStrings::forLocale(AppLocale::en).texts()));
    QVERIFY(!made.texts().isSharedWith(AppStrings::forLocale(AppLocale::zh).texts()));
    QCOMPARE(AppStrings().locale(), AppLocale::zh);
  }

  void ofChoosesByLanguage_data() {
    QTest::addColumn<std::optional<QLocale>>("locale");
    QTest::addColumn<AppLocale>("expected");
    QTest::newRow("no locale") << std::optional<QLocale>() << AppLocale::zh;
    for (const char* name : {"en", "en_US", "fr", "ja"})
      QTest::newRow(name) << std::optional<QLocale>(QLocale(name)) << AppLocale::en;
    for (const char* name : {"zh", "zh_CN", "zh_TW", "zh_Hant_HK"})
      QTest::newRow(name) << std::optional<QLocale>(QLocale(name)) << AppLocale::zh;
  }
  void ofChoosesByLanguage() {
    QFETCH(std::optional<QLocale>, locale);
    QFETCH(AppLocale, expected);
    const AppStrings& strings = AppStrings::of(locale);
    QCOMPARE(strings.locale(), expected);
    QCOMPARE(&strings, &AppStrings::forLocale(expected));
  }
};

QTEST_GUILESS_MAIN(TstAppStrings)
#include "tst_app_strings.moc"
