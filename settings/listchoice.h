#pragma once

#include <QComboBox>
#include <QPushButton>

// A value the list does not offer must not reach the unit: OK is enabled only while
// the list shows an entry, from now on.
inline void applyOnlyWithSelection(QComboBox* list, QPushButton* apply)
{
    auto update = [list, apply] { apply->setEnabled(list->currentIndex() >= 0); };
    QObject::connect(list, QOverload<int>::of(&QComboBox::currentIndexChanged), apply, update);
    update();
}
