#pragma once

#include "firmwarepackageinfo.h"

#include <QList>

class QTreeWidget;
class QTreeWidgetItem;

// Fills the supported-models tree: one expanded root, one item per model and revision
// range, and under it the lines of the entries that share it. The lines are made only
// when their model's item is first expanded; `showSupportedModelLines` does it and
// belongs on the tree's itemExpanded.
void fillSupportedModelsTree(QTreeWidget* tree, const QList<SupportedModel>& models);
void showSupportedModelLines(QTreeWidgetItem* item);

// A view's `*` opens every item below the current one at once, which for a large package
// makes hundreds of thousands of lines on the window's thread. This opens `item` and the
// items below it in order while the lines they make stay within `lineBudget` (`item`'s
// own are always made); the rest stay closed, for the user to open one by one or by
// another `*`, which goes on where this one stopped.
void openSupportedModelsBelow(QTreeWidgetItem* item, int lineBudget);
// Puts that on the tree's `*` in place of the view's own; once per tree however often called.
void boundOpenAllKey(QTreeWidget* tree);
