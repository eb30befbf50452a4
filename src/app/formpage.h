#pragma once

#include <QObject>

class TForm1;
namespace Ui {
class TForm1;
}

// A part of the main window with its own state: its widgets are on the
// form, its work and its fields are its own. TForm1 builds each, forwards
// its handlers to it, and clears it with the window's results.
class FormPage : public QObject
{
public:
    FormPage(TForm1 &form, Ui::TForm1 &ui);

    // Forgets what the page shows of a meter (ClearResults).
    virtual void clear() {}

protected:
    TForm1 &m_form;
    Ui::TForm1 &ui;
};
