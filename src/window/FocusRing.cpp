// The focus frame: follows the window's focus widget, drawn on top.
#include "FocusRing.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <cmath>

namespace zt {

namespace {

double Luminance(const QColor& c)
{
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

} // namespace

FocusRing::FocusRing(QWidget* window) : QWidget(window), window_(window)
{
    setObjectName(QStringLiteral("FocusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    connect(qApp, &QApplication::focusChanged, this, [this] { follow(); });
}

double FocusRing::Contrast(const QColor& a, const QColor& b)
{
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor FocusRing::ColorFor(const QPalette& palette)
{
    // 3:1 is what a focus mark needs against what surrounds it.
    const QColor background = palette.color(QPalette::Window);
    const QColor highlight = palette.color(QPalette::Highlight);
    return Contrast(highlight, background) >= 3.0 ? highlight : palette.color(QPalette::WindowText);
}

void FocusRing::follow()
{
    // The window's own focus widget, also while a dialog or a popup of it
    // is in front.
    QWidget* now = window_->focusWidget();
    if (now == this || (now && now->window() != window_))
        now = nullptr;
    if (now == target_)
        return;
    if (target_)
        target_->removeEventFilter(this);
    target_ = now;
    if (target_)
        target_->installEventFilter(this);
    place();
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == target_) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            place();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRing::place()
{
    if (!target_ || !target_->isVisibleTo(window_)) {
        hide();
        return;
    }
    const int margin = Width + Gap;
    const QRect frame(target_->mapTo(window_, QPoint(0, 0)), target_->size());
    setGeometry(frame.adjusted(-margin, -margin, margin, margin));
    raise();
    show();
    update();
}

void FocusRing::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(ColorFor(palette()), Width);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const qreal inset = Width / 2.0;
    p.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 3, 3);
}

} // namespace zt
