#include "app/pagetabs.h"

#include <QAccessible>
#include <QTabBar>
#include <QTabWidget>

PageTabs::PageTabs(QTabWidget *tabs) : m_tabs(tabs)
{
    for (int i = 0; i < tabs->count(); ++i)
        m_pages.append({tabs->widget(i), tabs->tabText(i), tabs->tabToolTip(i), true});
}

QWidget *PageTabs::page(int index) const
{
    return index >= 0 && index < count() ? m_pages[index].widget : nullptr;
}

int PageTabs::indexOf(const QWidget *page) const
{
    for (int i = 0; i < count(); ++i)
        if (m_pages[i].widget == page)
            return i;
    return -1;
}

bool PageTabs::isShown(int index) const
{
    return index >= 0 && index < count() && m_pages[index].shown;
}

int PageTabs::tabPosition(int index) const
{
    int position = 0;
    for (int i = 0; i < index; ++i)
        position += m_pages[i].shown ? 1 : 0;
    return position;
}

void PageTabs::setShown(int index, bool shown)
{
    if (index < 0 || index >= count() || m_pages[index].shown == shown)
        return;
    Page &page = m_pages[index];
    const int current = currentIndex();
    if (shown) {
        const int position = m_tabs->insertTab(tabPosition(index), page.widget, page.caption);
        m_tabs->setTabToolTip(position, page.toolTip);
    } else {
        m_tabs->removeTab(m_tabs->indexOf(page.widget));
    }
    page.shown = shown;
    // Inserting a tab before the selected one must not change the selection.
    if (shown && current >= 0)
        m_tabs->setCurrentWidget(m_pages[current].widget);
    refreshAccessibleTabs();
}

void PageTabs::refreshAccessibleTabs()
{
    // Qt's accessible tab bar caches one entry per tab position and never
    // drops them when tabs go (a removed last tab stays listed, nameless).
    // A fresh interface lists the tabs as they are.
    QTabBar *bar = m_tabs->tabBar();
    if (QAccessibleInterface *stale = QAccessible::queryAccessibleInterface(bar))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(stale));
    QAccessibleEvent reorder(bar, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&reorder);
}

int PageTabs::currentIndex() const
{
    return indexOf(m_tabs->currentWidget());
}

void PageTabs::setCurrentIndex(int index)
{
    if (isShown(index))
        m_tabs->setCurrentWidget(m_pages[index].widget);
}
