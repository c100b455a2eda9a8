#pragma once

// The window and its dialogs take Arial from their style sheets. A widget built before a
// styled parent reaches it (every tab page of the form) is measured in the application's
// font first; with Arial there too, no second family is looked up, opened and kept.
// Called once, after the QApplication and before the window.
void useWindowFontFamily();
