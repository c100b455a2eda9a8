#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

// One of the window's dialogs, made the first time it is used and kept from then on,
// so a start does not pay for dialogs the user may never open. The dialog is a child
// of the window, which deletes it.
template <class T>
class LazyDialog
{
public:
    explicit LazyDialog(QWidget* parent) : m_parent(parent) {}

    // `made` runs once, on the new dialog: the connections it needs go there.
    void onMade(std::function<void(T*)> made) { m_made = std::move(made); }

    T* get() const
    {
        if (!m_dialog) {
            T* dialog = new T(m_parent);
            m_dialog = dialog;
            if (m_made)
                m_made(dialog);
        }
        return m_dialog.data();
    }
    T* operator->() const { return get(); }
    // Like get(): a holder tested as a pointer makes its dialog; ask ifMade() instead.
    operator T*() const { return get(); }

    // Null while nobody has used it: for what has nothing to do to a dialog never made.
    T* ifMade() const { return m_dialog.data(); }
    bool isVisible() const { return m_dialog && m_dialog->isVisible(); }
    void hide() const
    {
        if (m_dialog)
            m_dialog->hide();
    }

private:
    QWidget* m_parent;
    std::function<void(T*)> m_made;
    mutable QPointer<T> m_dialog;
};
