#pragma once

// What the start-up runs share: the first paint reported on stdout, and the
// window flags the window gives itself.

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>

// Reports the first paint of the top-level window and ends the program.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QWidget* window) : m_window(window) { window->installEventFilter(this); }

    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object == m_window && event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            std::printf("shown %d %d\n", m_window->width(), m_window->height());
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return false;
    }

private:
    QWidget* m_window;
    bool m_seen = false;
};

constexpr Qt::WindowFlags Flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
                                  | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint;
