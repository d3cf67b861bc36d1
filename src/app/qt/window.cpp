#include "app/qt/window.hpp"

#include <algorithm>
#include <atomic>

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionButton>

#include "app/bidi.hpp"
#include "core/model/overloaded.hpp"

namespace qm::app {

namespace {

// Which kind of tree node a widget on screen stands for: the index of the alternative.
constexpr const char* kKind = "qm_kind";

int kind(const QWidget* widget) {
  const QVariant value = widget ? widget->property(kKind) : QVariant();
  return value.isValid() ? value.toInt() : -1;
}
// The index of the alternative T of the tree's variant.
template <class T, class Variant>
struct Alternative;
template <class T, class... Ts>
struct Alternative<T, std::variant<Ts...>> {
  static constexpr int index = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (int i = 0; i < static_cast<int>(sizeof...(Ts)); ++i) {
      if (same[i]) return i;
    }
    return -1;
  }();
};
template <class T>
constexpr int kind_of = Alternative<T, decltype(Widget::value)>::index;

bool is_container(const QWidget* widget) {
  const int k = kind(widget);
  return k == kind_of<Column> || k == kind_of<Row> || k == kind_of<Scroll>;
}

// Which child of its container a keyed widget stands for.
constexpr const char* kKey = "qm_key";

QString qt_text(const std::string& text) { return QString::fromStdString(display_text(text)); }

// QLineEdit keeps this much room beside its text inside the frame (2 pixels each side). A
// field sized for its placeholder gets one character more, so that the text does not touch
// the frame and the cursor has its place.
constexpr int kLineEditMargins = 2 * 2;

// The text on a label or a control. A button or checkbox label takes "&" for a shortcut
// mark; ours are literal.
void show_text(QWidget* widget, QString text) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    text.replace('&', "&&");
    if (button->text() != text) button->setText(text);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    if (label->text() != text) label->setText(text);
  }
}

void set_pixel_size(QWidget* widget, int size) {
  QFont font = widget->font();
  if (font.pixelSize() != size) {
    font.setPixelSize(size);
    widget->setFont(font);
  }
}

std::atomic<WindowId> next_window_id{1};

// The label as it fits in `room` pixels: whole when it can be, else with the part that gives
// way cut short by an ellipsis. Empty when the whole label fits.
std::optional<QString> shortened(const std::string& text, Elide elide, const QFontMetrics& metrics, int room) {
  if (metrics.horizontalAdvance(qt_text(text)) <= room) return std::nullopt;
  const std::string before = text.substr(0, elide.begin);
  const std::string after = text.substr(elide.end);
  const int rest = metrics.horizontalAdvance(qt_text(before + after));
  const QString part = QString::fromStdString(text.substr(elide.begin, elide.end - elide.begin));
  QString cut = metrics.elidedText(part, Qt::ElideRight, std::max(0, room - rest));
  if (cut.isEmpty()) cut = QStringLiteral("\u2026");
  return qt_text(before + cut.toStdString() + after);
}

// The label broken into lines at its spaces, each as long as fits in `room` pixels (a word
// longer than that has a line of its own). Each line is made ready for display by itself:
// a line break ends every isolate, so none may span one.
QString wrapped(const std::string& text, const QFontMetrics& metrics, int room) {
  QStringList lines;
  std::string line;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    const std::string longer = line.empty() ? word : line + " " + word;
    if (!line.empty() && metrics.horizontalAdvance(qt_text(longer)) > room) {
      lines.append(qt_text(line));
      line = word;
    } else {
      line = longer;
    }
    start = end + 1;
  }
  lines.append(qt_text(line));
  return lines.join('\n');
}

// A control measures its label's box a pixel or two wider than the text's advance.
constexpr int kMeasureAllowance = 4;

// What a control draws around its text. The style is asked about a wide label, so that no
// least width it gives short ones hides what the frame itself takes.
int frame_width(QWidget* widget) {
  constexpr int kWide = 1000;
  const QSize text(kWide, widget->fontMetrics().height());
  const auto around = [&](QStyle::ContentsType type) {
    QStyleOptionButton option;
    option.initFrom(widget);
    option.text = QStringLiteral("x");
    return widget->style()->sizeFromContents(type, &option, text, widget).width() - kWide;
  };
  if (qobject_cast<QPushButton*>(widget)) return around(QStyle::CT_PushButton);
  if (qobject_cast<QCheckBox*>(widget)) return around(QStyle::CT_CheckBox);
  const QMargins margins = widget->contentsMargins();
  return margins.left() + margins.right();
}

// The room a widget of the page has: the page's width, less what shares its row.
int room_in_page(QWidget* widget, int column_width) {
  QWidget* parent = widget->parentWidget();
  if (kind(parent) != kind_of<Row>) return column_width;
  const QLayout* layout = parent->layout();
  int room = column_width;
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* other = layout->itemAt(i)->widget();
    if (!other || other == widget || other->isHidden()) continue;
    room -= other->sizeHint().width() + layout->spacing();
  }
  return room;
}

// The controls Tab stops at, in the order the boxes lay them out: a row's first child is
// on the left, or on the right in a right-to-left window, so this is reading order.
void collect_tab_stops(QWidget* box, std::vector<QWidget*>& stops) {
  const QLayout* layout = box ? box->layout() : nullptr;
  if (!layout) return;
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* widget = layout->itemAt(i)->widget();
    if (!widget) continue;
    if (is_container(widget)) {
      collect_tab_stops(widget, stops);
    } else if (widget->focusPolicy() & Qt::TabFocus) {
      stops.push_back(widget);
    }
  }
}

// A container whose children go before a closing stretch, so they keep their own size.
// LeftToRight is mirrored in a right-to-left window.
QWidget* new_box(QBoxLayout::Direction direction) {
  auto* box = new QWidget;
  auto* layout = new QBoxLayout(direction, box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  return box;
}

}  // namespace

// What a delivery from the run time finds: the window while it exists.
struct Window::Gate {
  QPointer<Window> window;
};

Window::Window(const StartEngine& start_engine, asio::any_io_executor executor,
               std::chrono::steady_clock::duration exit_wait)
    : id_(next_window_id++), gate_(std::make_shared<Gate>(Gate{this})) {
  setWindowTitle("quillmarten");
  resize(720, 600);
  set_pixel_size(this, kDefaultTextSize);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Nothing on the page is wider than the window: long names are shortened instead.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->verticalScrollBar()->setFixedWidth(10);
  // Tab moves between the controls, never onto the area that holds them.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->viewport()->installEventFilter(this);
  layout->addWidget(scroll_, 1);
  below_ = new_box(QBoxLayout::TopToBottom);
  layout->addWidget(below_, 0);
  // Ctrl+Q asks as the close button does: under a bare X server such as Xvfb there is no
  // window manager to draw that button. Named outright rather than as the platform's Quit
  // keys, which some platforms (Windows, the headless ones) leave without any.
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit, &QShortcut::activated, this, [this] { dispatch(Message::WindowCloseRequested{id_}); });

  runner_.emplace(start_engine, std::move(executor), deliverer(), exit_wait);
  render();
}

Window::~Window() = default;

Deliver Window::deliverer() {
  return [gate = gate_](Message message) {
    // Queued calls to one receiver run in the order they were posted.
    QMetaObject::invokeMethod(
        qApp,
        [gate, message = std::move(message)]() mutable {
          if (gate->window) gate->window->dispatch(std::move(message));
        },
        Qt::QueuedConnection);
  };
}

void Window::dispatch(Message message) {
  const std::vector<Effect::CloseWindow> closes = runner_->dispatch(std::move(message));
  render();
  for (const Effect::CloseWindow& close : closes) close_window(close);
}

void Window::close_window(const Effect::CloseWindow& close) {
  // Without a window named, the most recently opened one: this program opens one window.
  if (close.window && *close.window != id_) return;
  closing_ = true;
  QWidget::close();
}

void Window::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  // The close button asks; the orderly exit decides when the window goes.
  event->ignore();
  dispatch(Message::WindowCloseRequested{id_});
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) fit_to_width();
  return QWidget::eventFilter(watched, event);
}

void Window::render() {
  setLayoutDirection(current_language() == Language::Persian ? Qt::RightToLeft : Qt::LeftToRight);
  const Widget tree = view(app());
  // The page is the scrollable area, drawn by the window itself; its content is reconciled.
  // What follows it in the tree stays below it, in view.
  const auto& window = std::get<Column>(tree.value);
  const auto& page = std::get<Scroll>(window.children.front().value);
  QWidget* current = scroll_->widget();
  QWidget* next = reconcile(current, page.content.front());
  if (next != current) {
    QWidget* old = scroll_->takeWidget();
    scroll_->setWidget(next);
    next->show();
    if (old) discard(old);
    widgets_moved_ = true;
  }
  reconcile_children(below_, std::span<const Widget>(window.children).subspan(1));
  fit_to_width();
  if (widgets_moved_) chain_tabs();
}

void Window::fit_to_width() {
  const int column_width = scroll_->viewport()->width() - 2 * kPageMargin;
  for (const auto& [widget, label] : fitted_) fit(widget, label, column_width);
}

void Window::fit(QWidget* widget, const Fitted& label, int column_width) {
  const int room = room_in_page(widget, column_width) - frame_width(widget) - kMeasureAllowance;
  QString text;
  QString tip;
  if (label.elide) {
    const std::optional<QString> cut = shortened(label.text, *label.elide, widget->fontMetrics(), room);
    text = cut ? *cut : qt_text(label.text);
    if (cut) tip = qt_text(label.text);
  } else {
    text = wrapped(label.text, widget->fontMetrics(), room);
  }
  if (widget->toolTip() != tip) widget->setToolTip(tip);
  show_text(widget, std::move(text));
}

void Window::set_text(QWidget* widget, const std::string& text, std::optional<Elide> elide) {
  if (elide) {
    // Set by the next fitting, at the end of this drawing.
    fitted_.insert_or_assign(widget, Fitted{text, elide});
    return;
  }
  fitted_.erase(widget);
  widget->setToolTip({});
  show_text(widget, qt_text(text));
}

void Window::chain_tabs() {
  widgets_moved_ = false;
  std::vector<QWidget*> stops;
  collect_tab_stops(scroll_->widget(), stops);
  collect_tab_stops(below_, stops);
  for (std::size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

void Window::on_signal(QObject* sender, const std::string* text, std::optional<bool> checked) {
  const auto found = handlers_.find(sender);
  if (found == handlers_.end()) return;
  std::optional<Message> message = std::visit(
      Overloaded{
          [&](const std::optional<Message>& press) -> std::optional<Message> { return press; },
          [&](Message (*on_input)(std::string)) -> std::optional<Message> {
            if (!text) return std::nullopt;
            return on_input(*text);
          },
          [&](Message (*on_toggle)(bool)) -> std::optional<Message> {
            if (!checked) return std::nullopt;
            return on_toggle(*checked);
          },
      },
      found->second);
  if (message) dispatch(std::move(*message));
}

void Window::on_submit(QObject* sender) {
  const auto found = submits_.find(sender);
  if (found == submits_.end()) return;
  Message message = found->second;
  dispatch(std::move(message));
}

void Window::discard(QWidget* widget) {
  const auto forget = [this](QWidget* gone) {
    handlers_.erase(gone);
    submits_.erase(gone);
    fitted_.erase(gone);
  };
  forget(widget);
  for (QWidget* child : widget->findChildren<QWidget*>()) forget(child);
  widget->hide();
  widget->setParent(nullptr);
  // Later: the widget may be the one whose signal is being handled right now.
  widget->deleteLater();
}

QWidget* Window::reconcile(QWidget* current, const Widget& widget, bool in_row) {
  const int wanted = static_cast<int>(widget.value.index());
  QWidget* target = kind(current) == wanted ? current : nullptr;
  std::visit(
      Overloaded{
          [&](const Text& t) {
            auto* label = static_cast<QLabel*>(target);
            if (!label) {
              label = new QLabel;
              label->setTextFormat(Qt::PlainText);
              target = label;
            }
            // A line in a column wraps at the column's width, and never widens the page
            // (a word longer than the line is cut at the window's edge); beside other
            // controls it keeps its natural width, or the row would squeeze it into a
            // narrow stack. A line with a part that gives way stays on one line.
            label->setWordWrap(!in_row && !t.elide);
            QSizePolicy policy(in_row ? QSizePolicy::Preferred : QSizePolicy::Ignored, QSizePolicy::Preferred);
            // A wrapping line is as tall as its text at the width it gets.
            policy.setHeightForWidth(label->wordWrap());
            if (label->sizePolicy() != policy) label->setSizePolicy(policy);
            set_pixel_size(label, t.size);
            set_text(label, t.text, t.elide);
          },
          [&](const Button& b) {
            auto* button = static_cast<QPushButton*>(target);
            if (!button) {
              button = new QPushButton;
              button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
              connect(button, &QPushButton::clicked, this, [this, button] { on_signal(button, nullptr, {}); });
              target = button;
            }
            set_pixel_size(button, b.size);
            set_text(button, b.label, b.elide);
            button->setEnabled(b.on_press.has_value());
            handlers_.insert_or_assign(button, Handler(b.on_press));
          },
          [&](const TextInput& i) {
            auto* edit = static_cast<QLineEdit*>(target);
            if (!edit) {
              edit = new QLineEdit;
              // Only the user's own edits: a value set below sends no message back.
              connect(edit, &QLineEdit::textEdited, this, [this, edit](const QString& text) {
                const std::string value = text.toStdString();
                on_signal(edit, &value, {});
              });
              connect(edit, &QLineEdit::returnPressed, this, [this, edit] { on_submit(edit); });
              target = edit;
            }
            const QString placeholder = qt_text(i.placeholder);
            if (edit->placeholderText() != placeholder) edit->setPlaceholderText(placeholder);
            // Unchanged text is left alone, so the cursor stays where the user put it.
            const QString value = QString::fromStdString(i.value);
            if (edit->text() != value) edit->setText(value);
            edit->setEchoMode(i.masked ? QLineEdit::Password : QLineEdit::Normal);
            if (i.width) {
              // Wide enough for its placeholder in either language: the field explains
              // itself only while that is readable.
              const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
              const QMargins margins = edit->textMargins();
              const QFontMetrics metrics = edit->fontMetrics();
              const int needed = metrics.horizontalAdvance(placeholder) + 2 * frame + margins.left() +
                                 margins.right() + kLineEditMargins + metrics.averageCharWidth();
              edit->setFixedWidth(std::max(*i.width, needed));
            } else {
              edit->setMinimumWidth(0);
              edit->setMaximumWidth(QWIDGETSIZE_MAX);
            }
            handlers_.insert_or_assign(edit, Handler(i.on_input));
            if (i.on_submit) {
              submits_.insert_or_assign(edit, *i.on_submit);
            } else {
              submits_.erase(edit);
            }
          },
          [&](const Checkbox& c) {
            auto* box = static_cast<QCheckBox*>(target);
            if (!box) {
              box = new QCheckBox;
              connect(box, &QCheckBox::clicked, this, [this, box](bool checked) { on_signal(box, nullptr, checked); });
              target = box;
            }
            // Its label may be longer than a narrow window is wide: it is broken into lines.
            fitted_.insert_or_assign(box, Fitted{c.label, std::nullopt});
            if (box->isChecked() != c.checked) box->setChecked(c.checked);
            handlers_.insert_or_assign(box, Handler(c.on_toggle));
          },
          [&](const Rule&) {
            if (!target) {
              auto* line = new QFrame;
              line->setFrameShape(QFrame::HLine);
              line->setFrameShadow(QFrame::Plain);
              line->setLineWidth(1);
              line->setFixedHeight(1);
              target = line;
            }
          },
          [&](const Column& c) {
            if (!target) target = new_box(QBoxLayout::TopToBottom);
            auto* layout = static_cast<QBoxLayout*>(target->layout());
            layout->setSpacing(c.spacing);
            layout->setContentsMargins(c.margin, c.margin, c.margin, c.margin);
            reconcile_children(target, c.children);
          },
          [&](const Row& r) {
            if (!target) target = new_box(QBoxLayout::LeftToRight);
            static_cast<QBoxLayout*>(target->layout())->setSpacing(r.spacing);
            reconcile_children(target, r.children, true);
          },
          [&](const Scroll& s) {
            // Only the root scrolls; a nested one is drawn as its content.
            if (!target) target = new_box(QBoxLayout::TopToBottom);
            reconcile_children(target, s.content);
          },
      },
      widget.value);
  target->setProperty(kKind, wanted);
  return target;
}

// Children sit in the box layout in order, before its closing stretch.
void Window::reconcile_children(QWidget* container, std::span<const Widget> children, bool in_row) {
  if (std::any_of(children.begin(), children.end(), [](const Widget& w) { return !w.key.empty(); })) {
    reconcile_keyed(container, children, in_row);
    return;
  }
  auto* layout = static_cast<QBoxLayout*>(container->layout());
  const int wanted = static_cast<int>(children.size());
  while (layout->count() - 1 > wanted) {
    QLayoutItem* item = layout->takeAt(layout->count() - 2);
    if (QWidget* old = item->widget()) discard(old);
    delete item;
  }
  for (int i = 0; i < wanted; ++i) {
    QWidget* current = i < layout->count() - 1 ? layout->itemAt(i)->widget() : nullptr;
    QWidget* next = reconcile(current, children[static_cast<std::size_t>(i)], in_row);
    if (next == current) continue;
    if (current) {
      delete layout->replaceWidget(current, next);
      discard(current);
    } else {
      layout->insertWidget(i, next);
    }
    // A layout shows a new child only from a queued call; shown now, the window is
    // complete when this update returns.
    next->show();
    widgets_moved_ = true;
  }
}

// Each child finds the widget drawn for the same key last time, wherever it was: a node's
// row keeps its widget, and with it the keyboard focus, when the list is reordered, and a
// focused row never comes to stand for another node.
void Window::reconcile_keyed(QWidget* container, std::span<const Widget> children, bool in_row) {
  auto* layout = static_cast<QBoxLayout*>(container->layout());
  std::unordered_multimap<std::string, QWidget*> drawn;
  for (int i = 0; i < layout->count() - 1; ++i) {
    if (QWidget* widget = layout->itemAt(i)->widget()) {
      drawn.emplace(widget->property(kKey).toString().toStdString(), widget);
    }
  }
  for (int i = 0; i < static_cast<int>(children.size()); ++i) {
    const Widget& child = children[static_cast<std::size_t>(i)];
    QWidget* current = nullptr;
    if (const auto found = drawn.find(child.key); found != drawn.end()) {
      current = found->second;
      drawn.erase(found);
    }
    QWidget* next = reconcile(current, child, in_row);
    next->setProperty(kKey, QString::fromStdString(child.key));
    if (current && next != current) {
      layout->removeWidget(current);
      discard(current);
    }
    if (layout->indexOf(next) != i) {
      layout->removeWidget(next);
      layout->insertWidget(i, next);
      widgets_moved_ = true;
    }
    next->show();
  }
  for (const auto& [key, left] : drawn) {
    layout->removeWidget(left);
    discard(left);
  }
}

}  // namespace qm::app
