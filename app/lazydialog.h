#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

// The lazy dialogs of one window. Each holder enters itself here when it is declared,
// so what walks them all needs no list of its own. Declare it before every holder;
// where a holder is declared its dialog's class is complete, since the list makes it.
class LazyDialogs
{
public:
    explicit LazyDialogs(QWidget* parent) : m_parent(parent) {}
    LazyDialogs(const LazyDialogs&) = delete;
    LazyDialogs& operator=(const LazyDialogs&) = delete;

    // Makes each dialog nobody has used yet, in the order the holders were declared.
    void makeAll() const
    {
        for (const auto& make : m_makers)
            make();
    }

private:
    template <class T>
    friend class LazyDialog;

    QWidget* m_parent;
    std::vector<std::function<void()>> m_makers;
};

// One of the window's dialogs, made the first time it is used and kept from then on,
// so a start does not pay for dialogs the user may never open. The dialog is a child
// of the window, which deletes it.
// Only use() makes it. There is no operator-> and no conversion to T*: what asks after
// the dialog's state (isVisible, hide, ifMade) never makes a dialog nobody has used.
template <class T>
class LazyDialog
{
public:
    explicit LazyDialog(LazyDialogs& dialogs) : m_parent(dialogs.m_parent)
    {
        dialogs.m_makers.push_back([this] { use(); });
    }
    // The list holds this holder's address.
    LazyDialog(const LazyDialog&) = delete;
    LazyDialog& operator=(const LazyDialog&) = delete;

    // `made` runs once, on the new dialog: the connections it needs go there.
    void onMade(std::function<void(T*)> made) { m_made = std::move(made); }

    // The dialog, made now if nobody has used it yet.
    T* use() const
    {
        if (!m_dialog) {
            T* dialog = new T(m_parent);
            m_dialog = dialog;
            if (m_made)
                m_made(dialog);
        }
        return m_dialog.data();
    }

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
