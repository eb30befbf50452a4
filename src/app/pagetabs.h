#pragma once

#include <QList>
#include <QString>

class QTabWidget;
class QWidget;

// The pages of a tab widget by their fixed place in the layout, with tabs
// that can be hidden. A hidden page is taken out of the tab widget and put
// back in its place when shown: Qt keeps hidden tabs in the tab bar's
// accessibility tree, so screen readers would announce pages the user
// cannot see. The rest of the window speaks of pages by their fixed index.
class PageTabs
{
public:
    explicit PageTabs(QTabWidget *tabs);

    int count() const { return int(m_pages.size()); }
    QWidget *page(int index) const;
    int indexOf(const QWidget *page) const;

    bool isShown(int index) const;
    void setShown(int index, bool shown);

    // The fixed index of the selected page, -1 when none.
    int currentIndex() const;
    void setCurrentIndex(int index);

private:
    struct Page {
        QWidget *widget = nullptr;
        QString caption;
        QString toolTip;
        bool shown = true;
    };

    int tabPosition(int index) const; // where the page's tab stands among the shown ones
    void refreshAccessibleTabs();

    QTabWidget *m_tabs;
    QList<Page> m_pages;
};
