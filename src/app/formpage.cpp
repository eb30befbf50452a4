#include "app/formpage.h"

#include "app/tform1.h"

FormPage::FormPage(TForm1 &form, Ui::TForm1 &ui) : QObject(&form), m_form(form), ui(ui) {}
