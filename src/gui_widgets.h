// The window's own widgets: texts cut with "…", a frame whose title's access key reaches a
// control in it, the log view's and main button's sizes, the edges a dark palette needs and a
// progress line that leaves the words readable.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>

class QAccessibleInterface;

namespace gui_widgets {

constexpr int kLogLines = 15;
constexpr int kMinimumLogLines = 3;
constexpr int kButtonInnerPadding = 10;

// The log view asks for 15 lines of its font; the layout may give it more, and on a small
// screen less, down to a few lines.
class LogView final : public QPlainTextEdit {
  public:
    QSize sizeHint() const override {
        return {QPlainTextEdit::sizeHint().width(), height_of(kLogLines)};
    }
    QSize minimumSizeHint() const override {
        return {QPlainTextEdit::minimumSizeHint().width(), height_of(kMinimumLogLines)};
    }

  private:
    int height_of(int lines) const {
        return lines * fontMetrics().lineSpacing() +
               2 * static_cast<int>(document()->documentMargin()) + 2 * frameWidth();
    }
};

// The main button's inner padding where there is room; its plain height where there is not.
class PaddedButton final : public QPushButton {
  public:
    using QPushButton::QPushButton;
    QSize sizeHint() const override {
        return QPushButton::sizeHint() + QSize(0, 2 * kButtonInnerPadding);
    }
    QSize minimumSizeHint() const override { return QPushButton::sizeHint(); }
};

// A check box whose text, cut at the box's width, ends with "…" and shows whole as a tooltip
// and to screen readers. The layout gives it the row's width, never the text's.
class ElidedCheckBox final : public QCheckBox {
  public:
    explicit ElidedCheckBox(const QString& text) : full_(text) {
        setText(text);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setAccessibleName(plain(text));
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QCheckBox::resizeEvent(event);
        elide();
    }

  private:
    static QString plain(QString text);
    void elide();

    QString full_;
};

// The same for a line of text.
class ElidedLabel final : public QLabel {
  public:
    void set_full_text(const QString& text) {
        full_ = text;
        setAccessibleName(text);
        elide();
    }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

  private:
    void elide();

    QString full_;
};

// A labelled frame whose title's access key goes to one control in it (a line edit has no
// text of its own to carry one); without it, or while it is disabled, to the first control.
class LabelledFrame final : public QGroupBox {
  public:
    using QGroupBox::QGroupBox;
    void set_buddy(QWidget* buddy) { buddy_ = buddy; }

  protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::Shortcut && buddy_ != nullptr && buddy_->isEnabled()) {
            buddy_->setFocus(Qt::ShortcutFocusReason);
            return true;
        }
        return QGroupBox::event(event);
    }

  private:
    QWidget* buddy_ = nullptr;
};

// The window (the widget whose property "vellakoWindow" is set) is a window to screen readers,
// not a plain pane ("filler"); for QAccessible::installFactory.
QAccessibleInterface* window_accessible(const QString& class_name, QObject* object);

// Under a dark palette Fusion draws a control's edge only slightly darker than the window,
// so an unticked box or an empty entry hardly shows: such edges are drawn again in a colour
// of at least 3:1 against the window.
class ContrastStyle final : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
};

// Qt's Windows 11 style draws a bar's share as a thin line through the middle of the bar's
// words, striking them through. For one bar this style keeps the words in its upper part and
// the line in a strip of its own below them.
class LineBelowWordsStyle final : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;
};

// Gives the bar the style above where the window's style is Windows 11's; the other styles
// draw the words over the share and stay as they are.
void keep_words_off_the_line(QProgressBar* bar);

} // namespace gui_widgets
