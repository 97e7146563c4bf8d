/*
 * Implements the window's widget helpers: check boxes and labels re-cut their text on every
 * resize, the marked window gets a window role for screen readers, check boxes and entries get a
 * clearer edge under dark palettes, and one progress bar gets a style that draws its words and
 * line apart. luminance and contrast serve only ContrastStyle's choice of edge colour.
 * keep_words_off_the_line reads the application's style, so it must run after that style is set.
 */
#include "gui_widgets.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QPainter>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>

namespace gui_widgets {

namespace {

// Relative luminance and contrast ratio as WCAG defines them.
double luminance(const QColor& color) {
    // Linearises a channel in 0..1: values up to 0.03928 are divided by 12.92 and the rest go
    // through the power curve, so white gives 1.0 and black 0.0.
    const auto channel = [](double c) {
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // The ratio runs from 1 for equal colours up to 21 for black against white: (1 + 0.05) / (0 +
    // 0.05).
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

QString ElidedCheckBox::plain(QString text) {
    // Drops each "&" that marks an access key and keeps the character after it, so "&Desktop"
    // becomes "Desktop" and "&&" becomes "&".
    return text.replace(QRegularExpression("&(.)"), "\\1");
}

void ElidedCheckBox::elide() {
    QStyleOptionButton option;
    initStyleOption(&option);
    // The width left for text beside the indicator under the current style.
    const int room = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this).width();
    const QString shown =
        fontMetrics().elidedText(full_, Qt::ElideRight, room, Qt::TextShowMnemonic);
    // A resize that leaves the cut unchanged does not set the text again.
    if (shown != text()) {
        setText(shown);
    }
    // The tooltip stays empty while the whole text fits.
    setToolTip(shown == full_ ? QString() : plain(full_));
}

void ElidedLabel::elide() {
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width());
    setText(shown);
    setToolTip(shown == full_ ? QString() : full_);
}

QAccessibleInterface* window_accessible(const QString&, QObject* object) {
    // Every other object gets null, which leaves it to Qt's other factories and defaults.
    if (object != nullptr && object->isWidgetType() && object->property("vellakoWindow").toBool()) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    }
    return nullptr;
}

void ContrastStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                  QPainter* painter, const QWidget* widget) const {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    const bool edged = element == PE_IndicatorCheckBox || element == PE_FrameLineEdit;
    const QColor window = option->palette.color(QPalette::Window);
    // Light palettes, and every other element, keep the base style's drawing untouched.
    if (!edged || window.lightnessF() >= 0.5) {
        return;
    }
    const QColor edge = option->palette.color(QPalette::Disabled, QPalette::WindowText);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setBrush(Qt::NoBrush);
    // The disabled text colour is used when it reaches 3:1 against the window; otherwise a fixed
    // grey is used.
    painter->setPen(contrast(edge, window) >= 3.0 ? edge : QColor(0x9a, 0x9a, 0x9a));
    // Shrinking the rect by one keeps the one-pixel pen inside the option's rect on the right and
    // bottom.
    painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    painter->restore();
}

namespace {

constexpr int kLineStrip = 6; // the line's own strip under the words, in pixels

} // namespace

void LineBelowWordsStyle::drawControl(ControlElement element, const QStyleOption* option,
                                      QPainter* painter, const QWidget* widget) const {
    const bool line = element == CE_ProgressBarGroove || element == CE_ProgressBarContents;
    const bool words = element == CE_ProgressBarLabel;
    const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
    if (bar == nullptr || !(line || words) || !(bar->state & State_Horizontal)) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    QStyleOptionProgressBar part = *bar;
    const QRect whole = bar->rect;
    // For a 30 px bar at top 0, the words get rows 0 to 23 and the groove and share get rows 24 to
    // 29.
    part.rect =
        words ? whole.adjusted(0, 0, 0, -kLineStrip)
              : QRect(whole.left(), whole.bottom() - kLineStrip + 1, whole.width(), kLineStrip);
    QProxyStyle::drawControl(element, &part, painter, widget);
}

QSize LineBelowWordsStyle::sizeFromContents(ContentsType type, const QStyleOption* option,
                                            const QSize& size, const QWidget* widget) const {
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_ProgressBar) {
        // The strip is added on top of the base height, so the words keep the full height the base
        // style asked for.
        result.rheight() += kLineStrip;
    }
    return result;
}

void keep_words_off_the_line(QProgressBar* bar) {
    if (QApplication::style()->name() != QLatin1String("windows11")) {
        return;
    }
    // A style of the bar's own: the window's other controls keep the application's.
    auto* style = new LineBelowWordsStyle(QStyleFactory::create("windows11"));
    // setStyle does not take ownership, so the style is parented to the bar and is deleted with
    // it.
    style->setParent(bar);
    bar->setStyle(style);
}

} // namespace gui_widgets
