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
