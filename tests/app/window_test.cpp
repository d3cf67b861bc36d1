// The real window under Qt's offscreen platform: the engine on in-memory ports with a fake
// panel behind it, typing while events arrive, the orderly exit, and screenshots of both
// pages in both languages for a person to look at.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>

#include "app/qt/window.hpp"
#include "app/runtime.hpp"
#include "app/wiring.hpp"
#include "platform/registry.hpp"
#include "platform/sysproxy.hpp"
#include "support/engine_process.hpp"
#include "support/env_override.hpp"
#include "support/fake_ports.hpp"
#include "support/free_port.hpp"
#include "support/loopback_server.hpp"
#include "support/node/panel_nodes.hpp"
#include "support/temp_folder.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using test::FakeHttp;

// The subscription the fake panel serves: one node over tcp with tls, which the page must show as
// "n1  [tls+tcp] Usable". The sign-in test waits for exactly that label.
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
    // The platform variable has to be set before this line, because Qt picks its platform plugin
    // while the application is constructed; set later, it would look for a real display.
    application_ = std::make_unique<QApplication>(argc_, argv_);
    QFont font = QApplication::font();
    // Fixes the default font in pixels before any window exists, so text sizes don't depend on the
    // machine's own font setting or screen density.
    font.setPixelSize(kDefaultTextSize);
    QApplication::setFont(font);
  }
  void TearDown() override { application_.reset(); }

 private:
  // QApplication takes argc by reference and requires it and argv to stay valid for its whole
  // life. They are therefore members, declared before application_ so that they are destroyed
  // after it.
  int argc_ = 1;
  // Ten letters and the closing zero make 11. It is a writable array because argv elements are
  // plain char pointers.
  char name_[11] = "app_window";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};
// Registered while the program's statics are initialised, ahead of the test run. googletest takes
// ownership of the object and deletes it, so nothing here may.
const ::testing::Environment* const qt_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Searches the whole subtree and returns the first visible match, or null. Hidden widgets are
// skipped so that leftovers of a page no longer shown can't be found. Callers name T explicitly,
// since it can't be deduced from a lambda.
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
// Compares with the text stored in the button, where a literal "&" is doubled; a caller has to
// write "&&" to find such a label.
QPushButton* button(QWidget& root, const QString& label) {
  return find<QPushButton>(root, [&](QPushButton* b) { return b->text() == label; });
}
QLabel* label(QWidget& root, const QString& text) {
  return find<QLabel>(root, [&](QLabel* l) { return l->text() == text; });
}

// Shown, and wholly inside the window, not scrolled out of it.
bool in_view(QWidget& window, QWidget* widget) {
  if (!widget || !widget->isVisible()) return false;
  const QRect where(widget->mapTo(&window, QPoint(0, 0)), widget->size());
  if (!window.rect().contains(where)) return false;
  // Inside the scrolled page, it must also be inside the part of it that shows.
  if (auto* scroll = window.findChild<QScrollArea*>(); scroll && scroll->widget()->isAncestorOf(widget)) {
    const QRect shown(scroll->viewport()->mapTo(&window, QPoint(0, 0)), scroll->viewport()->size());
    return shown.contains(where);
  }
  return true;
}

Node usable_node(const std::string& name) {
  Outbound tls;
  tls.address = "a.example";
  return Node{name, tls, false, NodeStatus::Usable};
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language(Language::English);
    settings.local_port = test::free_loopback_port();
  }
  void TearDown() override {
    events.reset();
    window.reset();
    runtime.reset();
    set_language(Language::English);
  }

  Window& open(bool with_engine, std::chrono::steady_clock::duration exit_wait = kExitWait) {
    StartEngine start = [&](asio::any_io_executor executor) -> std::optional<EngineHandle> {
      if (!with_engine) return std::nullopt;
      EngineHandle handle = EngineHandle::spawn(std::move(executor), ports.services(), settings);
      events = handle.event_tx;
      return handle;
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
  // A sender of the engine's events, for publishing some of the test's own.
  std::optional<BroadcastSender<Event>> events;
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
  ASSERT_TRUE(events.has_value());
  for (int i = 0; i < 20; ++i) events->send(Event::Notice{"tick " + std::to_string(i)});
  events->send(Event::SpeedTestPrompt{"prompt"});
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
  // Ctrl+Q asks as the close button does (where no window manager draws one).
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QTest::keyClick(w.windowHandle(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(w.app().shutting_down);
  EXPECT_EQ(w.app().exit_kind, ExitKind::CloseRequest);
  w.close();
  EXPECT_TRUE(w.isVisible());  // asked, not closed
  EXPECT_TRUE(w.app().shutting_down);
  // Said on the sign-in page too, in the status line.
  EXPECT_TRUE(in_view(w, label(w, "Notice: Client network module failed to initialize; cannot operate")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 10000));
}

TEST_F(WindowTest, TheNewestNoticeIsInViewOnBothPagesWhereverThePageIsScrolled) {
  Window& w = open(false);
  // The sign-in page's own forms: an empty share link, and a sign-in with no engine.
  QTest::mouseClick(button(w, "Import node"), Qt::LeftButton);
  EXPECT_TRUE(in_view(w, label(w, "Notice: Paste a vless:// share link")));
  QTest::keyClicks(input(w, "Site address (with scheme, e.g. https://panel.example.com)"), "https://p.example");
  QTest::keyClicks(input(w, "Email"), "me@x.io");
  QTest::keyClicks(input(w, "Password"), "pw");
  QTest::mouseClick(button(w, "Sign in"), Qt::LeftButton);
  EXPECT_TRUE(in_view(w, label(w, "Notice: Client network module failed to initialize; cannot operate")));

  // A dashboard taller than the window, scrolled to its end, where the forms are.
  w.dispatch(Message::Engine{Event::Status{{std::nullopt, false, EngineState::Ready}}});
  std::vector<Node> nodes;
  for (int i = 0; i < 30; ++i) nodes.push_back(usable_node("n" + std::to_string(i)));
  w.dispatch(Message::Engine{Event::NodeList{nodes}});
  QScrollBar* bar = w.findChild<QScrollArea*>()->verticalScrollBar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 10000));
  bar->setValue(bar->maximum());
  QTest::mouseClick(button(w, "Import node"), Qt::LeftButton);
  QLabel* status = label(w, "Notice: Paste a vless:// share link");
  EXPECT_TRUE(in_view(w, status));
  // The line in the page keeps its place at the top, out of view here.
  bar->setValue(0);
  EXPECT_TRUE(in_view(w, status));
}

// Each stop of Tab, from the first control, and where the page draws the controls: top to
// bottom, and across a line in the reading direction.
struct TabOrder {
  std::vector<QWidget*> pressed, drawn;
};
TabOrder tab_order(Window& w) {
  std::vector<QWidget*> stops;
  for (QWidget* c : w.findChildren<QWidget*>()) {
    if (c->isVisible() && c->isEnabled() && (c->focusPolicy() & Qt::TabFocus)) stops.push_back(c);
  }
  const bool rtl = w.layoutDirection() == Qt::RightToLeft;
  const auto at = [&](QWidget* c) { return c->mapTo(&w, QPoint(rtl ? c->width() : 0, 0)); };
  std::stable_sort(stops.begin(), stops.end(), [&](QWidget* a, QWidget* b) {
    const QPoint pa = at(a), pb = at(b);
    if (pa.y() != pb.y()) return pa.y() < pb.y();
    return rtl ? pa.x() > pb.x() : pa.x() < pb.x();
  });
  TabOrder order;
  order.drawn = stops;
  if (stops.empty()) return order;
  w.activateWindow();
  stops.front()->setFocus(Qt::TabFocusReason);
  if (!QTest::qWaitFor([&] { return QApplication::focusWidget() == stops.front(); }, 5000)) return order;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    order.pressed.push_back(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  // Round the chain: back at the first control.
  order.pressed.push_back(QApplication::focusWidget());
  order.drawn.push_back(stops.front());
  return order;
}

TEST_F(WindowTest, TabFollowsTheScreenOnEveryPageInBothLanguages) {
  for (const Language language : {Language::English, Language::Persian}) {
    SCOPED_TRACE(language == Language::English ? "en" : "fa");
    set_language(language);
    Window& w = open(false);
    TabOrder signin = tab_order(w);
    EXPECT_EQ(signin.pressed, signin.drawn);
    EXPECT_GT(signin.drawn.size(), 10u);

    // The dashboard, then widgets that come later: nodes, the speed-test prompt's buttons.
    w.dispatch(Message::Engine{Event::Status{{std::nullopt, false, EngineState::Ready}}});
    w.dispatch(Message::Engine{Event::NodeList{{usable_node("a"), usable_node("b")}}});
    w.dispatch(Message::Engine{Event::SpeedTestPrompt{"prompt"}});
    w.dispatch(Message::ConnectNode{"a"});
    TabOrder dashboard = tab_order(w);
    EXPECT_EQ(dashboard.pressed, dashboard.drawn);
    EXPECT_GT(dashboard.drawn.size(), 20u);
    window.reset();
  }
}

TEST_F(WindowTest, EnterInAFieldSubmitsItsForm) {
  Window& w = open(false);
  struct Case {
    bool dashboard;
    const char* placeholder;
    const char* typed;
    std::function<bool(const App&)> submitted;
  };
  const Case cases[] = {
      {false, "Email", "me@x.io",
       [](const App& a) { return a.sign_in_error == "Enter the site address, email, and password"; }},
      {false, "vless://uuid@host:port?...#node-name", " ",
       [](const App& a) { return a.notice == "Paste a vless:// share link"; }},
      {true, "Local proxy port", "0", [](const App& a) { return a.settings_error == "Local port cannot be 0"; }},
      {true, "Auto-update period (1–24 hours)", "25",
       [](const App& a) { return a.settings_error == "Update period must be between 1 and 24 hours"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placeholder);
    if (c.dashboard) w.dispatch(Message::Engine{Event::Status{{std::nullopt, false, EngineState::Ready}}});
    QLineEdit* field = input(w, c.placeholder);
    ASSERT_NE(field, nullptr);
    field->clear();
    QTest::keyClicks(field, c.typed);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(c.submitted(w.app()));
  }
  // A complete import form sends: here, with no engine, that is the no-engine notice.
  w.dispatch(Message::Engine{Event::Status{{std::nullopt, false, EngineState::Ready}}});
  QTest::keyClicks(input(w, "Site address (must match the subscription link domain)"), "https://p.example");
  QTest::keyClicks(input(w, "Subscription link or raw token"), "tok");
  QTest::keyClick(input(w, "Subscription link or raw token"), Qt::Key_Enter);
  EXPECT_EQ(w.app().notice, "Client network module failed to initialize; cannot operate");
}

TEST_F(WindowTest, LongNodeNamesAreShortenedToTheWindowWithTheWholeNameInATooltip) {
  const std::string long_name = "Premium " + std::string(120, 'X') + " Frankfurt";
  for (const Language language : {Language::English, Language::Persian}) {
    SCOPED_TRACE(language == Language::English ? "en" : "fa");
    set_language(language);
    Window& w = open(false);
    w.dispatch(Message::Engine{Event::Status{{long_name, true, EngineState::Connected}}});
    w.dispatch(Message::Engine{Event::NodeList{{usable_node(long_name), usable_node("short"),
                                                Node{long_name + " old", std::nullopt, false,
                                                     NodeStatus::IncompleteConfig}}}});
    QScrollArea* scroll = w.findChild<QScrollArea*>();
    QWidget* page = scroll->widget();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->height() >= page->minimumSizeHint().height(); }, 10000));
    // Nothing on the page is wider than the window, fields included.
    const auto fits_the_window = [&] { return page->width() <= scroll->viewport()->width(); };
    EXPECT_TRUE(QTest::qWaitFor(fits_the_window, 5000)) << page->width() << " " << scroll->viewport()->width();
    for (QLineEdit* field : page->findChildren<QLineEdit*>()) {
      EXPECT_LE(field->mapTo(page, QPoint(field->width(), 0)).x(), page->width()) << field->placeholderText().toStdString();
      EXPECT_GE(field->mapTo(page, QPoint(0, 0)).x(), 0);
      // And each field is wide enough for its placeholder.
      EXPECT_GE(field->width(), field->fontMetrics().horizontalAdvance(field->placeholderText()))
          << field->placeholderText().toStdString();
    }
    const QString whole = QString::fromStdString(long_name);
    int shortened = 0;
    for (QWidget* c : page->findChildren<QWidget*>()) {
      if (!c->toolTip().contains(whole)) continue;
      ++shortened;
      const QString shown = qobject_cast<QPushButton*>(c) ? qobject_cast<QPushButton*>(c)->text()
                                                          : qobject_cast<QLabel*>(c)->text();
      EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
      EXPECT_LE(c->mapTo(page, QPoint(c->width(), 0)).x(), page->width() - kPageMargin + 1);
      EXPECT_GE(c->mapTo(page, QPoint(0, 0)).x(), kPageMargin - 1);
      EXPECT_LE(c->sizeHint().width(), page->width());
    }
    // The node's button, the incomplete node's line and the status line.
    EXPECT_EQ(shortened, 3);
    // The rest of a line stays whole: its transport and status follow the cut name.
    EXPECT_NE(find<QPushButton>(w, [](QPushButton* b) { return b->text().contains("[tls+tcp]") &&
                                                                b->text().contains(QChar(0x2026)); }),
              nullptr);
    // A short name fits and has no tooltip.
    QPushButton* fits = find<QPushButton>(w, [](QPushButton* b) { return b->text().contains("short"); });
    ASSERT_NE(fits, nullptr);
    EXPECT_TRUE(fits->toolTip().isEmpty());
    // A narrower window shortens further; nothing spills over it.
    w.resize(600, 600);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->viewport()->width() < 600; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor(fits_the_window, 5000)) << page->width() << " " << scroll->viewport()->width();
    window.reset();
  }
}

TEST_F(WindowTest, ANodeRowKeepsItsWidgetAndFocusWhenTheListIsReordered) {
  Window& w = open(false);
  w.dispatch(Message::Engine{Event::Status{{std::nullopt, false, EngineState::Ready}}});
  w.dispatch(Message::Engine{Event::NodeList{{usable_node("a"), usable_node("b"), usable_node("c")}}});
  QPushButton* b = button(w, "b  [tls+tcp] Usable");
  ASSERT_NE(b, nullptr);
  w.activateWindow();
  b->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == b; }, 5000));
  // The list comes back in another order, one node gone and one new.
  w.dispatch(Message::Engine{Event::NodeList{{usable_node("c"), usable_node("new"), usable_node("b")}}});
  EXPECT_EQ(button(w, "b  [tls+tcp] Usable"), b);
  EXPECT_EQ(QApplication::focusWidget(), b);
  EXPECT_EQ(button(w, "a  [tls+tcp] Usable"), nullptr);
  QTest::keyClick(b, Qt::Key_Space);
  EXPECT_EQ(w.app().selected_node, "b");
  // On screen in the list's order.
  const QPushButton* c = button(w, "c  [tls+tcp] Usable");
  const QPushButton* added = button(w, "new  [tls+tcp] Usable");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(added, nullptr);
  EXPECT_LT(c->mapTo(&w, QPoint()).y(), added->mapTo(&w, QPoint()).y());
  EXPECT_LT(added->mapTo(&w, QPoint()).y(), b->mapTo(&w, QPoint()).y());
}

TEST_F(WindowTest, CheckboxesAndLanguageButtons) {
  Window& w = open(false);
  QCheckBox* remember = find<QCheckBox>(w, [](QCheckBox* c) { return c->text() == "Remember password"; });
  ASSERT_NE(remember, nullptr);
  // Clicks 4 pixels from the left edge at half height, on the box itself. The middle of a widget
  // stretched across the page can lie beyond the part that reacts to clicks.
  QTest::mouseClick(remember, Qt::LeftButton, {}, QPoint(4, remember->height() / 2));
  EXPECT_TRUE(w.app().remember);

  QTest::mouseClick(button(w, "فارسی"), Qt::LeftButton);
  // Switching the language must mirror the open window at once, not just translate its texts.
  EXPECT_EQ(w.layoutDirection(), Qt::RightToLeft);
  EXPECT_NE(button(w, "فارسی *"), nullptr);
  EXPECT_NE(label(w, "ورود به حساب پنل"), nullptr);
  EXPECT_EQ(test::read_bytes(data / "quillmarten" / "language.txt"), "fa");
  // Persian typed into a field arrives as it was typed.
  QLineEdit* email = input(w, "ایمیل");
  ASSERT_NE(email, nullptr);
  // These letters have no Qt key code, so each is sent as an unknown key that carries its text,
  // much as an input method would deliver it.
  for (const QChar ch : QString("سلام")) QTest::sendKeyEvent(QTest::Click, email, Qt::Key_unknown, QString(ch), {});
  EXPECT_EQ(w.app().email, "سلام");
}

// The characters of a label in the order they appear on screen, left to right.
QString visual_order(const QLabel& label) {
  QTextLayout layout(label.text(), label.font());
  QTextOption option;
  // The base direction decides how mixed runs are arranged, so it has to be the label's own;
  // otherwise the result would describe a different picture from the one on screen.
  option.setTextDirection(label.layoutDirection());
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  // Wide enough that the text never wraps, since only this one line is examined.
  line.setLineWidth(100000);
  layout.endLayout();
  QString order;
  int last = -1;
  // Walks the line pixel by pixel and asks which character lies there. With two letters 8 pixels
  // wide, x from 0 to 7 gives index 0 and 8 to 15 gives index 1; a character is added when the
  // index changes, so each is added once per run of pixels.
  for (int x = 0; x < static_cast<int>(line.naturalTextWidth()); ++x) {
    const int at = line.xToCursor(x, QTextLine::CursorOnCharacter);
    // The position past the last character is a valid cursor position but not an index into the
    // text, hence the size check.
    if (at != last && at < label.text().size()) order += label.text()[at];
    last = at;
  }
  return order;
}

void save(QWidget& widget, const std::string& name) {
  std::filesystem::create_directories(QM_SCREENSHOT_DIR);
  // A failed save is recorded as a failure but leaves just this function; the calling test goes
  // on.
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
    // A notice on the sign-in page: the status line below it.
    w.dispatch(Message::ImportShareLinkPressed{});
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
    // A name as long as some subscriptions give, shortened in its button and the status.
    const std::string long_name =
        "Premium DE-Frankfurt 01 Ultra Low Latency Streaming Gaming 10Gbps Backbone (Hetzner FSN1-DC14 via "
        "Amsterdam relay AMS-3)";
    w.dispatch(Message::Engine{Event::Status{{long_name, true, EngineState::Connected}}});
    w.dispatch(Message::Engine{Event::NodeList{{Node{"DE Frankfurt 1", reality, false, NodeStatus::Usable},
                                                Node{long_name, reality, false, NodeStatus::Usable},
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
    // Scrolled to the forms at the end, the newest notice still in view.
    QScrollBar* bar = w.findChild<QScrollArea*>()->verticalScrollBar();
    bar->setValue(bar->maximum());
    w.dispatch(Message::ImportShareLinkPressed{});
    // An empty field shows its placeholder, whole in either language.
    w.dispatch(Message::PeriodChanged{""});
    QTest::qWait(50);
    save(w, "dashboard-" + tag + "-end.png");
    window.reset();
  }
}

// The program as a user ends it: connected, the engine stuck in a sign-in to a panel that
// never answers with 64 commands waiting behind it, then Exit. The user's own proxy is back
// in the registry stand-in before the process ends, and the process ends within the bound:
// its window goes when the engine has stopped (at most kExitWait after Exit), the process
// at most kPortsReleaseLimit after its window. Taking the whole of both is far more than
// this needs (well under a second here), and less than the sign-in's own 10 s limit, which
// an engine that did not cut it short would wait out.
TEST(WindowExit, ConnectedWithAFullChannelExitRestoresTheProxyAndTheProcessEnds) {
  constexpr const char* kUuid = "2c5e8a41-7d3f-4b9e-a6c2-0f1e3d5b7a98";
  constexpr const char* kShortId = "5eed";
  test::TempFolder folder;
  test::TestPki pki(folder / "pki");
  test::node::PanelNodes nodes(pki.identity(test::KeyKind::EcdsaP256), kUuid, kShortId);
  const auto node = nodes.start(test::node::Front::Reality);
  ASSERT_TRUE(node);
  // A panel that takes the connection and says nothing.
  test::LoopbackServer silent([](asio::ip::tcp::socket socket) -> Task<void> { co_await test::read_to_end(socket); });

  const std::filesystem::path data = folder / "local" / "quillmarten";
  std::filesystem::create_directories(data);
  const SysproxySnapshot user{true, "10.20.30.40", 3128, "*.corp.example;<local>"};
  const auto registry = [&] { return platform::current_user_internet_settings(data); };
  ASSERT_TRUE(platform::apply_system_proxy(*registry(), user));

  const std::string link = fmt::format(
      "vless://{}@127.0.0.1:{}?type=tcp&security=reality&pbk={}&sid={}&sni=localhost&fp=chrome"
      "&flow=xtls-rprx-vision#exit-node",
      kUuid, node->port(), nodes.public_key_hex(), kShortId);
  test::EngineLaunch launch;
  launch.program = QM_EXIT_SCENE;
  launch.args = {link, "https://127.0.0.1:" + std::to_string(silent.port())};
  launch.env = {{"LOCALAPPDATA", (folder / "local").string()}, {"QUILLMARTEN_LANG", "en"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string()},
                {"http_proxy", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""},
                {"ALL_PROXY", ""}, {"no_proxy", "*"}};
  test::EngineProcess scene(launch);
  const auto dump = [&] { return scene.error_output(); };

  ASSERT_TRUE(scene.wait_for_event("connected")) << dump();
  const auto connected = platform::read_system_proxy(*registry());
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->server, "127.0.0.1");
  EXPECT_TRUE(connected->enable);
  ASSERT_TRUE(scene.wait_for_event("queue_full")) << dump();
  ASSERT_TRUE(scene.wait_for_event("exit_pressed")) << dump();
  const auto status = scene.wait_exit(kExitWait + kPortsReleaseLimit);
  ASSERT_TRUE(status) << "still running " << (kExitWait + kPortsReleaseLimit).count() << " s after Exit\n" << dump();
  EXPECT_EQ(*status, 0) << dump();
  EXPECT_TRUE(scene.wait_for_event("window_closed", std::chrono::seconds(1)));

  const auto after = platform::read_system_proxy(*registry());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, user);
  EXPECT_FALSE(std::filesystem::exists(data / "journal.json"));
}

}  // namespace
}  // namespace qm::app
