// A frame around the control that has the keyboard focus, drawn over
// whatever the style draws, so that the focus shows in every palette.
#pragma once
#include <QColor>
#include <QPointer>
#include <QWidget>

namespace zt {

class FocusRing : public QWidget {
    Q_OBJECT
public:
    // Width of the frame and its distance from the control.
    static constexpr int Width = 2;
    static constexpr int Gap = 1;

    // Follows the focus among the controls of `window` (its child).
    explicit FocusRing(QWidget* window);

    // The control it frames, null when none of the window has the focus.
    QWidget* target() const { return target_; }
    // The frame's colour: the palette's highlight, or its text colour when
    // the highlight does not stand out from the window's background.
    static QColor ColorFor(const QPalette& palette);
    // How far two colours stand apart, as a contrast ratio (1 to 21).
    static double Contrast(const QColor& a, const QColor& b);
    // Places the frame again (the controls moved).
    void place();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    QWidget* window_;
    QPointer<QWidget> target_;
};

} // namespace zt
