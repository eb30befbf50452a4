#pragma once

class QLineEdit;

// Marks a box as typed but not sent yet (a colour, and the same in words
// for assistive tools), or clears the mark. Boxes marked keep the
// property "edited", so that night vision can paint them again.
void markEdited(QLineEdit *box, bool edited);
