#include "app/qt/window.hpp"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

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

QString qt_text(const std::string& text) { return QString::fromStdString(display_text(text)); }

// A button or checkbox label takes "&" for a shortcut mark; ours are literal.
QString control_label(const std::string& text) { return qt_text(text).replace('&', "&&"); }

void set_pixel_size(QWidget* widget, int size) {
  QFont font = widget->font();
  if (font.pixelSize() != size) {
    font.setPixelSize(size);
    widget->setFont(font);
  }
}

std::atomic<WindowId> next_window_id{1};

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
    : executor_(std::move(executor)), exit_wait_(exit_wait), id_(next_window_id++),
      gate_(std::make_shared<Gate>(Gate{this})) {
  setWindowTitle("quillmarten");
  resize(720, 600);
  set_pixel_size(this, kDefaultTextSize);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->verticalScrollBar()->setFixedWidth(10);
  layout->addWidget(scroll_);

  Booted booted = boot(start_engine, executor_);
  app_.emplace(std::move(booted.app));
  if (booted.events) {
    asio::co_spawn(executor_, event_stream(std::move(*booted.events), deliverer()), asio::detached);
  }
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
  const std::optional<WindowTask> task = app_->update(std::move(message));
  render();
  if (task) run(*task);
}

void Window::run(const WindowTask& task) {
  std::visit(Overloaded{
                 [&](const WindowTask::ExitTimer&) {
                   asio::co_spawn(executor_, exit_timer(exit_wait_, deliverer()), asio::detached);
                 },
                 [&](const WindowTask::CloseWindow& close) {
                   if (close.window != id_) return;
                   closing_ = true;
                   QWidget::close();
                 },
                 [&](const WindowTask::CloseLatestWindow&) {
                   // This program opens one window: it is the most recent one.
                   closing_ = true;
                   QWidget::close();
                 },
             },
             task.value);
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

void Window::render() {
  setLayoutDirection(current_language() == Language::Persian ? Qt::RightToLeft : Qt::LeftToRight);
  const Widget tree = view(*app_);
  // The root is the scrollable area, drawn by the window itself; its content is reconciled.
  const auto& root = std::get<Scroll>(tree.value);
  QWidget* current = scroll_->widget();
  QWidget* next = reconcile(current, root.content.front());
  if (next != current) {
    QWidget* old = scroll_->takeWidget();
    scroll_->setWidget(next);
    next->show();
    if (old) discard(old);
  }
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

void Window::discard(QWidget* widget) {
  handlers_.erase(widget);
  for (QWidget* child : widget->findChildren<QWidget*>()) handlers_.erase(child);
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
            // A line in a column wraps at the column's width; beside other controls it
            // keeps its natural width, or the row would squeeze it into a narrow stack.
            label->setWordWrap(!in_row);
            set_pixel_size(label, t.size);
            const QString text = qt_text(t.text);
            if (label->text() != text) label->setText(text);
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
            const QString label = control_label(b.label);
            if (button->text() != label) button->setText(label);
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
              target = edit;
            }
            const QString placeholder = qt_text(i.placeholder);
            if (edit->placeholderText() != placeholder) edit->setPlaceholderText(placeholder);
            // Unchanged text is left alone, so the cursor stays where the user put it.
            const QString value = QString::fromStdString(i.value);
            if (edit->text() != value) edit->setText(value);
            edit->setEchoMode(i.masked ? QLineEdit::Password : QLineEdit::Normal);
            if (i.width) {
              edit->setFixedWidth(*i.width);
            } else {
              edit->setMinimumWidth(0);
              edit->setMaximumWidth(QWIDGETSIZE_MAX);
            }
            handlers_.insert_or_assign(edit, Handler(i.on_input));
          },
          [&](const Checkbox& c) {
            auto* box = static_cast<QCheckBox*>(target);
            if (!box) {
              box = new QCheckBox;
              connect(box, &QCheckBox::clicked, this, [this, box](bool checked) { on_signal(box, nullptr, checked); });
              target = box;
            }
            const QString label = control_label(c.label);
            if (box->text() != label) box->setText(label);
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
void Window::reconcile_children(QWidget* container, const std::vector<Widget>& children, bool in_row) {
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
  }
}

}  // namespace qm::app
