// The real window under Qt's offscreen platform: the engine on in-memory ports with a fake
// panel behind it, typing while events arrive, the orderly exit, and screenshots of both
// pages in both languages for a person to look at.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextLayout>

#include "app/qt/window.hpp"
#include "app/runtime.hpp"
#include "support/env_override.hpp"
#include "support/fake_ports.hpp"
#include "support/free_port.hpp"
#include "support/temp_folder.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using test::FakeHttp;

constexpr const char* kDoc = R"({"version": 1, "nodes": [{"name": "n1", "outbound": {"protocol": "vless",
  "settings": {"vnext": [{"address": "a.example", "port": 443,
    "users": [{"id": "u-1", "encryption": "none", "flow": ""}]}]},
  "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "a.example"}}}}]})";

// One application for the whole run, made before the first test and gone before the
// process's own statics: Qt crashes when its application outlives main.
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    application_ = std::make_unique<QApplication>(argc_, argv_);
    QFont font = QApplication::font();
    font.setPixelSize(kDefaultTextSize);
    QApplication::setFont(font);
  }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[11] = "app_window";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};
const ::testing::Environment* const qt_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

template <class T>
T* find(QWidget& root, const std::function<bool(T*)>& match) {
  for (T* widget : root.findChildren<T*>()) {
    if (widget->isVisible() && match(widget)) return widget;
  }
  return nullptr;
}
QLineEdit* input(QWidget& root, const QString& placeholder) {
  return find<QLineEdit>(root, [&](QLineEdit* e) { return e->placeholderText() == placeholder; });
}
QPushButton* button(QWidget& root, const QString& label) {
  return find<QPushButton>(root, [&](QPushButton* b) { return b->text() == label; });
}
QLabel* label(QWidget& root, const QString& text) {
  return find<QLabel>(root, [&](QLabel* l) { return l->text() == text; });
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language(Language::English);
    settings.local_port = test::free_loopback_port();
  }
  void TearDown() override {
    window.reset();
    runtime.reset();
    set_language(Language::English);
  }

  Window& open(bool with_engine, std::chrono::steady_clock::duration exit_wait = kExitWait) {
    StartEngine start = [&](asio::any_io_executor executor) -> std::optional<EngineHandle> {
      if (!with_engine) return std::nullopt;
      return EngineHandle::spawn(std::move(executor), ports.services(), settings);
    };
    window.emplace(start, runtime->executor(), exit_wait);
    window->show();
    return *window;
  }

  test::TempFolder data;
  test::EnvOverride local_app_data{"LOCALAPPDATA", data.path().c_str()};
  test::FakePorts ports;
  EngineSettings settings;
  std::unique_ptr<Runtime> runtime = make_runtime();
  std::optional<Window> window;
};

TEST_F(WindowTest, SignInBringsTheNodeListAndTypingSurvivesEvents) {
  ports.http->reply("https://p.example/auth/login",
                    FakeHttp::response(200, "", {{"HX-Redirect", "/user"}, {"Set-Cookie", "uid=1"}}));
  ports.http->reply("https://p.example/user/subscription-url",
                    FakeHttp::response(200, R"({"sub_url": "/link/sub/Ab12"})"));
  ports.http->reply("https://p.example/link/sub/Ab12", FakeHttp::response(200, kDoc));
  Window& w = open(true);
  ASSERT_EQ(w.windowTitle(), "quillmarten");
  ASSERT_EQ(w.size(), QSize(720, 600));

  QTest::keyClicks(input(w, "Site address (with scheme, e.g. https://panel.example.com)"), " https://p.example/");
  QTest::keyClicks(input(w, "Email"), "me@x.io");
  QLineEdit* password = input(w, "Password");
  QTest::keyClicks(password, "pw");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  QTest::mouseClick(button(w, "Sign in"), Qt::LeftButton);

  ASSERT_TRUE(QTest::qWaitFor([&] { return button(w, "n1  [tls+tcp] Usable") != nullptr; }, 20000));
  EXPECT_THAT(ports.log->entries(), Contains("http POST https://p.example/auth/login email=me%40x.io&password=pw"));
  EXPECT_TRUE(w.app().show_dashboard);

  // Type into the middle of the port field while events rebuild the page around it.
  QLineEdit* port = input(w, "Local proxy port");
  ASSERT_NE(port, nullptr);
  w.activateWindow();
  port->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == port; }, 5000));
  port->setCursorPosition(2);
  QTest::keyClicks(port, "9");
  const auto& events = w.app().engine->events;
  for (int i = 0; i < 20; ++i) {
    const_cast<BroadcastSender<Event>&>(events).send(Event::Notice{"tick " + std::to_string(i)});
  }
  const_cast<BroadcastSender<Event>&>(events).send(Event::SpeedTestPrompt{"prompt"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return label(w, "prompt") != nullptr; }, 10000));
  EXPECT_NE(label(w, "Notice: tick 19"), nullptr);
  QTest::keyClicks(port, "7");
  EXPECT_EQ(input(w, "Local proxy port"), port);  // the same widget, not a new one
  EXPECT_EQ(QApplication::focusWidget(), port);
  EXPECT_EQ(port->cursorPosition(), 4);
  EXPECT_EQ(port->text(), "1097808");
  EXPECT_EQ(w.app().port_input, "1097808");

  // Exit: the engine stops and the window closes long before its timer would.
  QTest::mouseClick(button(w, "Exit"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 20000));
}

TEST_F(WindowTest, CloseButtonStartsTheExitAndTheTimerEndsItWithoutAnEngine) {
  Window& w = open(false, 200ms);
  w.close();
  EXPECT_TRUE(w.isVisible());  // asked, not closed
  EXPECT_TRUE(w.app().shutting_down);
  // The sign-in page has no notice line; the state holds it.
  EXPECT_EQ(w.app().notice, "Client network module failed to initialize; cannot operate");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 10000));
}

TEST_F(WindowTest, CheckboxesAndLanguageButtons) {
  Window& w = open(false);
  QCheckBox* remember = find<QCheckBox>(w, [](QCheckBox* c) { return c->text() == "Remember password"; });
  ASSERT_NE(remember, nullptr);
  QTest::mouseClick(remember, Qt::LeftButton, {}, QPoint(4, remember->height() / 2));
  EXPECT_TRUE(w.app().remember);

  QTest::mouseClick(button(w, "فارسی"), Qt::LeftButton);
  EXPECT_EQ(w.layoutDirection(), Qt::RightToLeft);
  EXPECT_NE(button(w, "فارسی *"), nullptr);
  EXPECT_NE(label(w, "ورود به حساب پنل"), nullptr);
  EXPECT_EQ(test::read_bytes(data / "quillmarten" / "language.txt"), "fa");
  // Persian typed into a field arrives as it was typed.
  QLineEdit* email = input(w, "ایمیل");
  ASSERT_NE(email, nullptr);
  for (const QChar ch : QString("سلام")) QTest::sendKeyEvent(QTest::Click, email, Qt::Key_unknown, QString(ch), {});
  EXPECT_EQ(w.app().email, "سلام");
}

// The characters of a label in the order they appear on screen, left to right.
QString visual_order(const QLabel& label) {
  QTextLayout layout(label.text(), label.font());
  QTextOption option;
  option.setTextDirection(label.layoutDirection());
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(100000);
  layout.endLayout();
  QString order;
  int last = -1;
  for (int x = 0; x < static_cast<int>(line.naturalTextWidth()); ++x) {
    const int at = line.xToCursor(x, QTextLine::CursorOnCharacter);
    if (at != last && at < label.text().size()) order += label.text()[at];
    last = at;
  }
  return order;
}

void save(QWidget& widget, const std::string& name) {
  std::filesystem::create_directories(QM_SCREENSHOT_DIR);
  ASSERT_TRUE(widget.grab().save(QString::fromStdString(std::string(QM_SCREENSHOT_DIR "/") + name)));
}

TEST_F(WindowTest, Screenshots) {
  for (const Language language : {Language::English, Language::Persian}) {
    set_language(language);
    const std::string tag = language == Language::English ? "en" : "fa";
    Window& w = open(false);
    w.dispatch(Message::SiteChanged{"https://[::1]:8443/"});
    w.dispatch(Message::EmailChanged{"me@x.io"});
    w.dispatch(Message::SignInPressed{});
    w.dispatch(Message::Engine{Event::SignInFailed{SignInError::unreachable()}});
    QTest::qWait(50);
    save(w, "signin-" + tag + ".png");
    if (language == Language::Persian) {
      // The address reads left to right inside the right-to-left line.
      const QLabel* error = find<QLabel>(w, [](QLabel* l) { return l->text().contains("8443"); });
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(visual_order(*error).contains("https://[::1]:8443/")) << visual_order(*error).toStdString();
    }

    Outbound reality;
    reality.address = "a.example";
    reality.security = Security::Reality;
    Outbound xhttp = reality;
    xhttp.security = Security::Tls;
    xhttp.network = Network::Xhttp;
    w.dispatch(Message::Engine{Event::Status{{"DE Frankfurt 1", true, EngineState::Connected}}});
    w.dispatch(Message::Engine{Event::NodeList{{Node{"DE Frankfurt 1", reality, false, NodeStatus::Usable},
                                                Node{"نود من", xhttp, true, NodeStatus::Usable},
                                                Node{"old", std::nullopt, false, NodeStatus::IncompleteConfig}}}});
    w.dispatch(Message::Engine{Event::SubscriptionUpdated{SubscriptionUsage{5ull << 30, 1ull << 29, 100ull << 30,
                                                                            1798761600},
                                                          {}}});
    SpeedReport report;
    report.done = 2;
    report.total = 3;
    report.results = {{120, 48.5, "DE Frankfurt 1", false}, {std::nullopt, std::nullopt, "old", true}};
    w.dispatch(Message::Engine{Event::SpeedReport{report}});
    w.dispatch(Message::Engine{Event::Notice{language == Language::English
                                                 ? "Local listening port 10808 is in use; cannot start the local proxy"
                                                 : "پورت شنود محلی 10808 اشغال است؛ راهاندازی پراکسی محلی ممکن نیست"}});
    w.dispatch(Message::PortChanged{"0"});
    w.dispatch(Message::ApplySettingsPressed{});
    // On a busy machine the nested layouts may not have settled yet: wait until the page
    // has its full height, or the picture shows it squeezed into the window.
    QWidget* content = w.findChild<QScrollArea*>()->widget();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return content->height() >= content->minimumSizeHint().height() && content->height() > 600; }, 10000));
    save(w, "dashboard-" + tag + ".png");
    // "&" is a literal, not a shortcut mark.
    EXPECT_NE(button(w, language == Language::English ? "Speed test && auto-select" : "تست سرعت و انتخاب خودکار"), nullptr);
    if (language == Language::Persian) {
      const QLabel* period = find<QLabel>(w, [](QLabel* l) { return l->text().contains("1–24"); });
      ASSERT_NE(period, nullptr);
      EXPECT_TRUE(visual_order(*period).contains("1–24")) << visual_order(*period).toStdString();
    }
    save(*w.findChild<QScrollArea*>()->widget(), "dashboard-" + tag + "-full.png");
    window.reset();
  }
}

}  // namespace
}  // namespace qm::app
